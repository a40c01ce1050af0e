#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "common/safe_name.h"
#include "install/installation_files.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/local_listing.h"
#include "update/ui_texts.h"
#include "update/updater.h"
#include "verify/release_check.h"

#include <QDir>
#include <QLocale>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>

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

// A manifest is named by its version number and ".ini", and by nothing else: any other name in log/
// is not a manifest and never reaches the staging folder.
bool isManifestName(QByteArrayView name)
{
    constexpr QByteArrayView kExtension = ".ini";
    const QByteArrayView digits = name.endsWith(kExtension) ? name.chopped(kExtension.size()) : QByteArrayView();
    return !digits.isEmpty() && digits.size() <= 10 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

void Updater::BitBtn2Click()
{
    // Manifests are only ever taken against the release that a check verified; without one, the staging
    // folder is emptied of old manifests and nothing new is fetched.
    QList<SignedManifest> manifests;
    if (m_release) {
        QTemporaryDir received;
        if (!received.isValid()) {
            throw Failure(QStringLiteral("Cannot create a temporary folder: %1").arg(received.errorString()));
        }
        manifests = fetchManifests(*m_release, received);
    }
    stageManifests(manifests);
}

QList<Updater::SignedManifest> Updater::fetchManifests(const verify::ReleaseCheck& release,
                                                       const QTemporaryDir& folder)
{
    if (m_ftp->connected()) {
        m_ftp->changeDir(m_form.productDir + "log/");
        ListRemoteFiles();
    }

    QList<SignedManifest> manifests;
    const std::int32_t installed = strictIntegerOrFail(m_form.installedSoftwareVersion().toLatin1());
    for (const RemoteRow& row : m_form.remoteRows()) {
        if (row.kind != texts::kindFile() || !isSafeRelativeName(row.name) || !isManifestName(row.name)) {
            continue;
        }
        // A manifest is named by its version and a four-character extension; names are bytes, so the
        // four characters are four bytes.
        const QByteArray stem = row.name.size() > 4 ? row.name.first(row.name.size() - 4) : QByteArray();
        if (installed >= lenientInteger(stem)) {
            continue;
        }
        const QByteArray signedPath = "log/" + row.name;
        const QByteArray remote = m_form.productDir + signedPath;
        // Each manifest is fetched for each of its two staging folders, and each copy verified.
        SignedManifest manifest;
        manifest.name = decodeGbk(row.name);
        manifest.content = fetchSigned(release, signedPath, remote, folder);
        if (fetchSigned(release, signedPath, remote, folder) != manifest.content) {
            throw VerifyFailure(QStringLiteral("%1 changed between two fetches").arg(decodeGbk(signedPath)));
        }
        manifests.append(std::move(manifest));
    }
    return manifests;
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
