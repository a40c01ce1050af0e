/*
 * Carries out an upload as commands in one FTP session, which the constructor opens and finish
 * quits. enter changes to the product folder, and walk relies on that for its first listing. The
 * other commands name full paths, so they do not depend on the folder in which walk ended. A
 * refusal by the server is an answer in some methods (no such folder, nothing fetched, not
 * removed) and an exception to the caller in the rest.
 */
#include "ftp_destination.h"

#include "common/error.h"

#include <QFile>

#include <deque>

namespace au::publish {

FtpDestination::FtpDestination(const Session& session)
    : m_productDir(session.target.productDir)
{
    if (!m_scratch.isValid()) {
        throw Failure(QStringLiteral("Cannot create a temporary folder: %1").arg(m_scratch.errorString()));
    }
    // Set before connect, so that they are in force from the login on.
    m_ftp.setTls(session.tls);
    m_ftp.setPassive(session.passive);
    m_ftp.setTimeout(session.timeout);
    m_ftp.connect(session.target.host, session.target.port, session.target.user, session.password);
}

bool FtpDestination::enter(bool create)
{
    try {
        // Tried first, so a folder that exists costs one command and no attempt to create
        // anything.
        m_ftp.changeDir(m_productDir);
        return true;
    } catch (const FtpReplyFailure&) {
        if (!create) {
            return false;
        }
    }
    QByteArray prefix;
    // "/pub/app/" splits into "", "pub", "app" and ""; the empty parts are skipped, and "/pub" and
    // then "/pub/app" are made.
    for (const QByteArray& part : m_productDir.split('/')) {
        if (part.isEmpty()) {
            continue;
        }
        prefix += '/' + part;
        try {
            m_ftp.makeDir(prefix);
        } catch (const FtpReplyFailure&) {
            // Most likely there already; the change of folder below tells.
        }
    }
    // Outside any try block: if the folder still cannot be entered, the failure goes to the
    // caller.
    m_ftp.changeDir(m_productDir);
    return true;
}

// Starts in the product folder, where enter left the session.
void FtpDestination::walk(ServerView& view)
{
    std::deque<QByteArray> pending{QByteArray()};
    view.folders.insert(QByteArray());
    while (!pending.empty()) {
        const QByteArray folder = pending.front();
        pending.pop_front();
        if (!folder.isEmpty()) {
            m_ftp.changeDir(m_productDir + folder);
        }
        const QByteArray prefix = folder.isEmpty() ? QByteArray() : folder + '/';
        // Were "." or ".." queued as folders, the walk would go round without end or climb out of
        // the product folder.
        for (const net::ListEntry& entry : m_ftp.list()) {
            // A name no FTP command can carry cannot be removed or entered either; it is left alone.
            if (entry.name == "." || entry.name == ".." || entry.name.contains('/') || entry.name.contains('\r') ||
                entry.name.contains('\n')) {
                continue;
            }
            const QByteArray path = prefix + entry.name;
            if (entry.kind == net::EntryKind::Folder) {
                view.folders.insert(path);
                pending.push_back(path);
            } else if (entry.kind == net::EntryKind::File) {
                // Entries of other kinds, such as links, appear in neither list of the view.
                view.files[path] = entry.size;
            }
        }
    }
}

std::optional<QByteArray> FtpDestination::fetch(const QByteArray& path, std::int64_t cap)
{
    // Every fetch uses this one name, so the content is read into memory before the method
    // returns.
    const QString local = m_scratch.filePath(QStringLiteral("fetched"));
    try {
        m_ftp.get(m_productDir + path, local, true, false, {}, cap);
    } catch (const FtpReplyFailure&) {
        return std::nullopt;
    } catch (const OversizedTransfer&) {
        // More than cap bytes counts as nothing fetched, the same as a refusal.
        return std::nullopt;
    }
    QFile file(local);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(QStringLiteral("Cannot read %1: %2").arg(local, file.errorString()));
    }
    return file.readAll();
}

void FtpDestination::makeFolder(const QByteArray& path)
{
    m_ftp.makeDir(m_productDir + path);
}

void FtpDestination::put(const fs::path& local, const QByteArray& temporary)
{
    m_ftp.put(displayPath(local), m_productDir + temporary);
}

// The rank has no use here: the renames go out in the order of the calls.
void FtpDestination::rename(const QByteArray& temporary, const QByteArray& path, int /*rank*/)
{
    m_ftp.rename(m_productDir + temporary, m_productDir + path);
}

std::optional<QString> FtpDestination::remove(const QByteArray& path)
{
    try {
        m_ftp.remove(m_productDir + path);
    } catch (const FtpReplyFailure& failure) {
        // Handed back as text and not thrown, so the caller can go on after a file that the server
        // would not remove.
        return failure.message().english();
    }
    return std::nullopt;
}

void FtpDestination::finish()
{
    m_ftp.quit();
}

} // namespace au::publish
