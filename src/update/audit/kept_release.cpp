#include "update/audit/kept_release.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "install/installation_files.h"
#include "install/site_settings.h"
#include "settings/local_path.h"
#include "update/audit/installation_audit.h"
#include "update/fetch/row_plan.h"
#include "update/installation.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QFile>

#include <map>

namespace au {

namespace {

// The name below the installation that the install gives a staged file: the staging tree mirrors the
// installation, and the file system spells names as the program's own strings do.
QByteArray installedNameOf(QByteArrayView stagedName)
{
    QString name = decodeGbk(stagedName);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QFile::encodeName(name);
}

// Files of the signed list that no download installs: the release's own index, program list and
// patches, the files the check writes afresh every time (version.ini, the release notes, the
// manifests), and anything that is not a name below the installation.
bool installableSignedPath(const verify::ReleaseCheck& release, const QByteArray& path)
{
    const QByteArray lower = path.toLower();
    if (lower == "release" || lower == "programs" || lower == "version.ini" || lower == "updatelog.txt" ||
        lower.startsWith("log/")) {
        return false;
    }
    for (const verify::ReleasePatch& patch : release.patches()) {
        if (patch.patchPath == path) {
            return false;
        }
    }
    return platform::Folder::isBeneath(installedNameOf(path));
}

} // namespace

QByteArray installedNameOfSigned(const QByteArray& signedPath)
{
    if (rowKind(signedPath.left(3)) == RowKind::Bin && signedPath.size() > 4 && signedPath[3] == '/') {
        return installedNameOf(signedPath.mid(4));
    }
    return installedNameOf(signedPath);
}

namespace {

using InstalledByName = std::map<QByteArray, InstalledFile>;

std::optional<InstalledFile> signedFileOf(const verify::ReleaseCheck& release, const QByteArray& signedPath,
                                          const QByteArray& installedPath)
{
    const std::optional<verify::Digest> digest = release.list().find(signedPath);
    const std::optional<std::int64_t> size = release.signedSize(signedPath);
    if (!digest || !size) {
        return std::nullopt;
    }
    return InstalledFile{signedPath, installedPath, *digest, *size};
}

// One entry per installed name, as the install matches names: without regard to case. A site's own
// settings are never the signed bytes once installed (the site keeps its values), so they are no
// file of the release to verify or repair.
void addFile(InstalledByName& files, const std::optional<InstalledFile>& file)
{
    if (file && !isSiteSettingsFile(file->installedPath)) {
        files.try_emplace(file->installedPath.toLower(), *file);
    }
}

// Every installable file of the release not yet among files that is in place as signed.
void addFilesInPlace(const platform::Folder& installation, const QString& appDir, const verify::ReleaseCheck& release,
                     InstalledByName& files)
{
    std::vector<InstalledFile> candidates;
    for (const QByteArray& path : release.list().paths()) {
        const QByteArray name = installedNameOfSigned(path);
        if (installableSignedPath(release, path) && !files.contains(name.toLower())) {
            if (const std::optional<InstalledFile> file = signedFileOf(release, path, name)) {
                candidates.push_back(*file);
            }
        }
    }
    const std::vector<FileState> states = auditInstallation(installation, appDir, candidates);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (states[i] == FileState::Ok) {
            addFile(files, candidates[i]);
        }
    }
}

// The files the installation holds of the release once the download's files are installed.
std::vector<InstalledFile> installedFilesOf(const Installation& installation, const verify::ReleaseCheck& release,
                                            const std::vector<RowPlan>& fetched, const verify::KeyChain& keys)
{
    InstalledByName files;
    // What this download fetched or found in place as signed.
    for (const RowPlan& plan : fetched) {
        addFile(files, signedFileOf(release, plan.signedPath, installedNameOf(plan.fileName)));
    }
    // What the installation held of the last release and this one did not change; a file the user did
    // not tick this time is still the signed one when its digest is the same in both releases.
    std::optional<VerifiedRelease> previous;
    try {
        if (const std::optional<KeptReleaseFiles> kept = readKeptRelease(installation.folder())) {
            previous.emplace(verifyKeptRelease(*kept, keys));
        }
    } catch (const Failure& failure) {
        qCWarning(lcUpdate).noquote() << "the kept release of the last install is not used:" << failure.text();
    }
    if (previous) {
        for (const InstalledFile& file : previous->files) {
            const std::optional<InstalledFile> now = signedFileOf(release, file.signedPath, file.installedPath);
            if (now && now->digest == file.digest && now->size == file.size) {
                addFile(files, now);
            }
        }
    } else {
        // The first release kept: the files already in place as signed count too, so that an
        // installation updated before it kept releases is checked as a whole.
        addFilesInPlace(installation.folder(), installation.appDir(), release, files);
    }
    std::vector<InstalledFile> list;
    for (auto& [key, file] : files) {
        list.push_back(std::move(file));
    }
    return list;
}

} // namespace

void stageKeptRelease(const Installation& installation, const verify::ReleaseCheck& release,
                      const KeptReleaseFiles& signedFiles, const std::vector<RowPlan>& fetched,
                      const verify::KeyChain& keys)
{
    // Staged with the files, the kept release goes into the installation by the same transaction: it is
    // there exactly when the files it describes are, and a failed install takes it back with them.
    const QString folder = installation.path(QStringLiteral("Update/") + QLatin1String(kKeptReleaseFolder));
    try {
        KeptReleaseFiles kept = signedFiles;
        kept.installed = formatInstalledList(installedFilesOf(installation, release, fetched, keys));
        static_cast<void>(createInstallationFolder(installation.folder(), folder));
        expectInstallationFolder(installation.folder(), folder);
        for (const auto& [name, member] : keptReleaseNames()) {
            writeInstallationFile(installation.folder(), folder + QLatin1Char('/') + QString::fromLatin1(name),
                                  kept.*member);
        }
    } catch (const Failure& failure) {
        // The release still goes in; only the later audit of it is lost, and no half of a kept release
        // is installed.
        qCWarning(lcUpdate).noquote() << "the installed release cannot be kept:" << failure.text();
        try {
            removeInstallationFiles(installation.folder(), folder);
        } catch (const Failure&) {
        }
    }
}

AdoptResult adoptRelease(const Installation& installation, const verify::ReleaseCheck& release,
                         const KeptReleaseFiles& signedFiles, const QString& offeredVersion)
{
    AdoptResult result;
    std::vector<InstalledFile> files;
    for (const QByteArray& path : release.list().paths()) {
        if (installableSignedPath(release, path)) {
            if (std::optional<InstalledFile> file = signedFileOf(release, path, installedNameOfSigned(path))) {
                files.push_back(std::move(*file));
            }
        }
    }
    const std::vector<FileState> states = auditInstallation(installation.folder(), installation.appDir(), files);
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i] != FileState::Ok) {
            result.damaged.push_back({files[i].installedPath, states[i]});
        }
    }
    if (!result.damaged.empty()) {
        result.outcome = AdoptOutcome::Differs;
        return result;
    }
    const QString folder = installation.path(QLatin1String(kKeptReleaseFolder));
    const platform::Folder& handle = installation.folder();
    try {
        KeptReleaseFiles kept = signedFiles;
        kept.installed = formatInstalledList(files);
        static_cast<void>(createInstallationFolder(handle, folder));
        expectInstallationFolder(handle, folder);
        // The old signature goes first and the new one comes last: a kept release is believed only
        // with its signature, so a run stopped half-way leaves none rather than a mix of two.
        const QByteArray signature = installationName(handle, folder) + "/SHA256SUMS.minisig";
        static_cast<void>(handle.remove(signature));
        for (const auto& [name, member] : keptReleaseNames()) {
            writeInstallationFile(handle, folder + QLatin1Char('/') + QString::fromLatin1(name), kept.*member);
        }
    } catch (const Failure& failure) {
        result.failure = failure.shown();
        qCWarning(lcUpdate).noquote() << "the release cannot be adopted:" << failure.logged();
        result.outcome = AdoptOutcome::Failed;
        return result;
    }
    qCInfo(lcUpdate).noquote() << "adopted the server's release (software version" << offeredVersion
                               << ") as installed:" << files.size() << "file(s)";
    result.outcome = AdoptOutcome::Adopted;
    return result;
}

void unstageKeptRelease(const Installation& installation)
{
    // The staging tree keeps only the folders that mirror the server's; this one was the updater's own,
    // and a release that was not installed takes its kept files back with it.
    try {
        const platform::Folder& folder = installation.folder();
        const QString path = installation.path(QStringLiteral("Update/") + QLatin1String(kKeptReleaseFolder));
        if (localFolderExists(path)) {
            removeInstallationFiles(folder, path);
        }
        static_cast<void>(folder.removeFolder(installationName(folder, path)));
    } catch (const Failure&) {
    }
}

} // namespace au
