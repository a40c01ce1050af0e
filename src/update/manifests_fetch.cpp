#include "common/ascii_case.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/safe_name.h"
#include "install/installation_files.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/fetch_sessions.h"
#include "update/local_listing.h"
#include "update/ui_texts.h"
#include "update/updater.h"
#include "verify/release_check.h"
#include "verify/row_path.h"

#include <QDir>
#include <QLocale>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

namespace au {

namespace {

RemoteRow remoteRow(const net::ListEntry& entry)
{
    RemoteRow row;
    row.name = entry.name;
    row.size = QString::number(entry.size);
    row.date = QLocale().toString(entry.modified.date(), QLocale::ShortFormat);
    switch (entry.kind) {
    case net::EntryKind::Folder:
        row.kind = texts::kindFolder();
        row.imageIndex = 0;
        break;
    case net::EntryKind::File:
        row.kind = texts::kindFile();
        row.imageIndex = 1;
        break;
    case net::EntryKind::SymbolicLink:
        row.kind = texts::kindSymbolicLink();
        row.imageIndex = 2;
        break;
    }
    return row;
}

// A manifest of the signed list: "log/" and a name that is a version number (decimal digits, leading
// zeros allowed) and the extension ".ini" in any letter case. Its version; nothing for any other path.
std::optional<std::int32_t> manifestVersion(QByteArrayView signedPath)
{
    constexpr QByteArrayView kFolder = "log/";
    constexpr qsizetype kExtensionLength = 4;
    if (!signedPath.startsWith(kFolder)) {
        return std::nullopt;
    }
    const QByteArrayView name = signedPath.sliced(kFolder.size());
    if (name.size() <= kExtensionLength || asciiUpper(name.last(kExtensionLength)) != ".INI") {
        return std::nullopt;
    }
    const QByteArrayView digits = name.chopped(kExtensionLength);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    QByteArrayView significant = digits;
    while (significant.size() > 1 && significant.front() == '0') {
        significant = significant.sliced(1);
    }
    if (significant.size() > 10 || significant.toLongLong() > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(significant.toLongLong());
}

// Every signed file of the manifest folder is a manifest: one the client cannot read as one would
// otherwise be passed over, and the site told it is up to date while the release holds more.
void refuseUnreadableManifest(const QByteArray& signedPath)
{
    if (verify::pathKey(signedPath).startsWith("log/")) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("check", "The signed release holds %1 in its manifest folder, but a manifest must "
                                           "be named log/<version>.ini, with the version in decimal digits; this "
                                           "one cannot be read. Nothing was changed; tell the publisher.")
                                .arg(decodeGbk(signedPath)));
    }
}

} // namespace

void Updater::stageSignedManifests()
{
    // Manifests are only ever taken against the release that a check verified; without one, the staging
    // folder is emptied of old manifests and nothing new is fetched.
    QList<SignedManifest> manifests;
    if (m_release) {
        QTemporaryDir received;
        if (!received.isValid()) {
            throw Failure(reason::kDisk,
                          AU_TR("check", "Cannot create a temporary folder: %1").arg(received.errorString()));
        }
        manifests = fetchManifests(*m_release, received);
    }
    stageManifests(manifests);
}

// What the release holds comes from its signed list, never from the server's listing of log/: every
// manifest that the list names above the installed software version is fetched and verified, in the
// list's byte order of names, and one that cannot be had refuses the whole release. Each is fetched once:
// the staging writes the same verified bytes to both of its folders.
QList<Updater::SignedManifest> Updater::fetchManifests(const verify::ReleaseCheck& release, const QTemporaryDir& folder)
{
    QList<QByteArray> wanted;
    std::map<QByteArray, QByteArray> staged; // each manifest's name as the staging folder compares it
    for (const QByteArray& signedPath : release.list().paths()) {
        const std::optional<std::int32_t> version = manifestVersion(signedPath);
        if (!version) {
            refuseUnreadableManifest(signedPath);
            continue;
        }
        // Two manifests whose names differ only in letter case would be one file in the staging folder.
        const auto [earlier, first] = staged.try_emplace(verify::pathKey(signedPath), signedPath);
        if (!first) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("check", "The signed release holds the manifests %1 and %2, whose names differ "
                                               "only in letter case: they would be one file here. Nothing was "
                                               "changed; tell the publisher.")
                                    .arg(decodeGbk(earlier->second), decodeGbk(signedPath)));
        }
        if (!m_versions.installedSoftware || *version > *m_versions.installedSoftware) {
            wanted.append(signedPath);
        }
    }
    std::vector<QByteArray> contents(static_cast<std::size_t>(wanted.size()));
    if (m_options.deployment.ftpSessions > 1 && wanted.size() > 1) {
        fetchManifestsInSessions(release, folder, wanted, contents);
    } else {
        for (qsizetype i = 0; i < wanted.size(); ++i) {
            contents[static_cast<std::size_t>(i)] =
                fetchManifest(*m_ftp, release, wanted[i], folder.filePath(QStringLiteral("received")));
        }
    }
    QList<SignedManifest> manifests;
    manifests.reserve(wanted.size());
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        manifests.append({decodeGbk(wanted[i].sliced(4)), std::move(contents[static_cast<std::size_t>(i)])});
    }
    // The hidden listing of log/ is still filled for the window; nothing of it decides what is fetched.
    if (m_ftp->connected()) {
        m_ftp->changeDir(m_form.productDir + "log/");
        ListRemoteFiles();
    }
    return manifests;
}

QByteArray Updater::fetchManifest(net::FtpClient& ftp, const verify::ReleaseCheck& release,
                                  const QByteArray& signedPath, const QString& local) const
{
    try {
        return fetchSignedWith(ftp, release, signedPath, m_form.productDir + signedPath, local);
    } catch (const FtpReplyFailure& failure) {
        throw VerifyFailure(reason::kSigChanged,
                            AU_TR("check", "The signed release names the manifest %1, but the server does not "
                                           "serve it (%2): the release is incomplete on the server. Nothing "
                                           "was changed; tell the publisher.")
                                .arg(decodeGbk(signedPath))
                                .arg(failure.message()));
    }
}

void Updater::fetchManifestsInSessions(const verify::ReleaseCheck& release, const QTemporaryDir& folder,
                                       const QList<QByteArray>& wanted, std::vector<QByteArray>& contents)
{
    std::vector<FetchSessions::Job> jobs;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const auto slot = static_cast<std::size_t>(i);
        jobs.emplace_back([this, &release, &folder, &wanted, &contents, i, slot](net::FtpClient& client) {
            contents[slot] =
                fetchManifest(client, release, wanted[i], folder.filePath(QStringLiteral("received-%1").arg(i)));
        });
    }
    // The first manifest that cannot be had refuses the release, so no further one is fetched; of those
    // that failed meanwhile, the first in the list's order is the one reported, as one session would.
    std::vector<std::exception_ptr> failures(jobs.size());
    FetchSessions sessions(sessionLogin(), m_options.deployment.ftpSessions);
    runInSessions(sessions, jobs,
                  {.started = [](std::size_t) {},
                   .finished =
                       [&](std::size_t job, const std::exception_ptr& failure) {
                           if (failure) {
                               failures[job] = failure;
                               sessions.stop();
                           }
                       },
                   .progress = {}},
                  0);
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

void Updater::stageManifests(const QList<SignedManifest>& manifests)
{
    m_stagedByCheck.clear();
    // Through the installation's handle: a link in place of nowlog is refused, never emptied.
    const QString nowlog = resolveLocalPath(m_form.appDir + QStringLiteral("Update/nowlog"));
    if (localFolderExists(nowlog)) {
        expectInstallationFolder(installation(), nowlog);
        removeInstallationFiles(installation(), nowlog); // a file that stays is passed over silently
    }
    // Nothing else writes the staging folders during the check, so each is read once, not once per
    // manifest. A link where a manifest goes is removed, never written through.
    LocalPathResolver staging;
    for (const SignedManifest& manifest : manifests) {
        for (const QString& folder : {QStringLiteral("Update/nowlog/"), QStringLiteral("Update/log/")}) {
            const QString target = staging.resolve(m_form.appDir + folder + manifest.name);
            const auto noteCreated = qScopeGuard([&] { staging.noteChanged(target); });
            writeVerifiedFile(target, manifest.content);
            m_stagedByCheck.insert(QDir::cleanPath(target));
        }
    }
}

void Updater::ListRemoteFiles()
{
    QList<net::ListEntry> entries;
    try {
        entries = m_ftp->list();
    } catch (const Failure&) {
        entries.clear(); // a listing that fails leaves the table empty and the check goes on
    }
    QList<RemoteRow> rows;
    rows.reserve(entries.size());
    for (const net::ListEntry& entry : entries) {
        rows.append(remoteRow(entry));
    }
    // The table keeps its rows in ascending order of their names: the order of the fetches.
    std::stable_sort(rows.begin(), rows.end(), [](const RemoteRow& a, const RemoteRow& b) { return a.name < b.name; });
    m_form.setRemoteRows(std::move(rows));
}

} // namespace au
