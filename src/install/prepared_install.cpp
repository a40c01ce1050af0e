#include "install/prepared_install.h"

#include "common/error.h"
#include "install/copy_folder_tree.h"
#include "install/install_log.h"
#include "install/opened_folders.h"

#include <QSet>

namespace au {

namespace {

// What the commit still writes beyond the renames: the journal's lines (two names and a little more per
// file), Davazire.inf's versions through a copy beside it, and some slack for the folders' own blocks.
constexpr std::int64_t kCommitSlack = 256 * 1024;
constexpr std::int64_t kJournalLineExtra = 48;

QByteArray folderOf(const QByteArray& name)
{
    const qsizetype slash = name.lastIndexOf('/');
    return slash < 0 ? QByteArray() : name.left(slash);
}

} // namespace

PreparedInstall::PreparedInstall(const QByteArray& root, const QString& source, const QString& destination)
{
    try {
        m_installation.emplace(platform::Folder::open(root));
        m_transaction.emplace(*m_installation);
        m_transaction->deferMoves(&m_placed);
        place(source, destination);
    } catch (const std::exception& failure) {
        m_report.addProblem(destination, codedMessageOf(failure));
    }
    m_ready = m_transaction && m_report.complete();
    if (!m_ready) {
        for (const InstallReport::Problem& problem : m_report.problems()) {
            qCWarning(lcInstall).noquote()
                << "cannot prepare the install:" << problem.path << "-" << problem.reason.english();
        }
        abandon();
        return;
    }
    qCInfo(lcInstall) << "prepared" << m_placed.size() << "file(s) beside their targets";
}

void PreparedInstall::place(const QString& source, const QString& destination)
{
    CopyFolderTree(source, destination, &m_report, &*m_transaction);
    if (m_report.complete()) {
        expectRoom();
    }
}

void PreparedInstall::expectRoom()
{
    std::int64_t needed = kCommitSlack;
    for (const PlacedFile& file : m_placed) {
        needed += 2 * file.target.size() + kJournalLineExtra;
    }
    const std::optional<std::int64_t> free = platform::freeBytesOf(m_installation->fd());
    if (free && *free < needed) {
        m_report.addProblem(m_installation->textOf({}),
                            AU_TR("install", "only %1 bytes are free on its disk, and the install needs about %2 "
                                             "to complete; free space, then update again")
                                .arg(*free)
                                .arg(needed));
    }
}

bool PreparedInstall::moveIn()
{
    InstallTransaction& transaction = *m_transaction;
    const platform::Folder& installation = *m_installation;
    // Every move is journalled, and on disk, before the first of them is made.
    QList<InstallTransaction::Record> records;
    std::vector<QByteArray> backups(m_placed.size());
    for (std::size_t i = 0; i < m_placed.size(); ++i) {
        const PlacedFile& file = m_placed[i];
        if (file.replaces) {
            backups[i] = transaction.backupPathFor(file.target, file.device);
            records.append({InstallTransaction::Entry::Replaced, file.target, backups[i], {}});
        } else {
            records.append({InstallTransaction::Entry::Added, file.target, {}, {}});
        }
    }
    try {
        transaction.journal(records);
    } catch (const platform::PathFailure& failure) {
        m_report.addProblem(failure.path(), failure.reason());
        return false;
    }
    OpenedFolders folders;
    QSet<QByteArray> touched;
    for (std::size_t i = 0; i < m_placed.size(); ++i) {
        const PlacedFile& file = m_placed[i];
        try {
            const auto [targetFolder, targetLast] = folders.parentOf(installation, file.target);
            if (file.replaces) {
                // Rename, not copy: the old file is kept whole where a rollback finds it.
                const auto [keptFolder, keptLast] = folders.parentOf(installation, backups[i]);
                targetFolder.rename(targetLast, keptFolder, keptLast);
                touched.insert(folderOf(backups[i]));
            }
            const auto [placedFolder, placedLast] = folders.parentOf(installation, file.placed);
            placedFolder.rename(placedLast, targetFolder, targetLast);
            touched.insert(folderOf(file.target));
            m_report.addInstalled(installation.textOf(file.target));
        } catch (const platform::PathFailure& failure) {
            m_report.addProblem(installation.textOf(file.target), failure.reason());
            return false;
        }
    }
    for (const QByteArray& folder : touched) {
        installation.sync(folder);
    }
    return true;
}

bool PreparedInstall::abandon()
{
    m_ready = false;
    if (m_undone) {
        return *m_undone;
    }
    if (!m_transaction) {
        return true;
    }
    if (m_transaction->committed()) {
        return false;
    }
    m_undone = m_transaction->rollback();
    m_transaction.reset();
    m_placed.clear();
    return *m_undone;
}

} // namespace au
