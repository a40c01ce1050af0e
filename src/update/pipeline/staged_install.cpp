#include "update/pipeline/staged_install.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "install/install_file.h"
#include "install/installation_files.h"
#include "install/program_mode.h"
#include "install/site_settings.h"
#include "settings/local_path.h"
#include "update/audit/installation_audit.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QFile>
#include <QSet>

namespace au {

namespace {

// A settings file is a few KiB; a staged one far larger is not one the site could read either.
constexpr qint64 kMaxSettingsBytes = qint64{1} << 20;

QString stagedPathOf(const QString& appDir, const RowPlan& plan)
{
    return resolveLocalPath(appDir + QStringLiteral("Update/") + decodeGbk(plan.fileName));
}

std::optional<QByteArray> readInstalled(const platform::Folder& installation, const QByteArray& name)
{
    if (installation.entry(name).kind != platform::EntryInfo::Kind::File) {
        return std::nullopt;
    }
    const platform::UniqueFd fd =
        installation.openFile(name, platform::OpenMode::Read | platform::OpenMode::NonBlocking);
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        throw FileWriteFailure(
            reason::kDisk, AU_TR("download", "Cannot read %1: %2").arg(installation.textOf(name), file.errorString()));
    }
    return file.read(kMaxSettingsBytes);
}

// The staged files of the plan that the release marks, made programs; the names staged.
QSet<QByteArray> markStagedPrograms(const platform::Folder& installation, const QString& appDir,
                                    const verify::ReleaseCheck& release, const DownloadPlan& plan)
{
    QSet<QByteArray> marked;
    for (const PlannedRow& planned : plan.fetches) {
        if (!release.isProgram(planned.plan.signedPath)) {
            continue;
        }
        marked.insert(planned.plan.signedPath);
        const QByteArray name = installationName(installation, stagedPathOf(appDir, planned.plan));
        // A file found in place as signed was not staged; it is marked where it stands below.
        if (installation.entry(name).kind == platform::EntryInfo::Kind::File) {
            markStagedProgram(installation, name);
        } else {
            marked.remove(planned.plan.signedPath);
        }
    }
    return marked;
}

// The marked files that stand in the installation with their signed bytes and are not executable yet:
// staged by no download, so made programs where they are.
void markProgramsInPlace(const platform::Folder& installation, const QString& appDir,
                         const verify::ReleaseCheck& release, const QSet<QByteArray>& staged)
{
    std::vector<InstalledFile> candidates;
    std::vector<QByteArray> names;
    for (const QByteArray& path : release.list().paths()) {
        if (!release.isProgram(path) || staged.contains(path)) {
            continue;
        }
        const QByteArray installed = installedNameOfSigned(path);
        QByteArray name;
        try {
            name = installationName(installation, resolveLocalPath(appDir + decodeGbk(installed)));
        } catch (const platform::PathFailure&) {
            continue;
        }
        const platform::EntryInfo entry = installation.entry(name);
        const auto digest = release.list().find(path);
        const auto size = release.signedSize(path);
        if (entry.kind != platform::EntryInfo::Kind::File || entry.mode.hasAny(platform::FileMode::kOwnerExecute) ||
            !digest || !size) {
            continue;
        }
        candidates.push_back({path, installed, *digest, *size});
        names.push_back(name);
    }
    const std::vector<FileState> states = auditInstallation(installation, appDir, candidates);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (states[i] == FileState::Ok && makeExecutable(installation, names[i])) {
            qCInfo(lcUpdate).noquote() << "made the program" << decodeGbk(candidates[i].installedPath)
                                       << "executable where it stands";
        }
    }
}

// The staged settings files at the top of the staging folder, each made the site's own file plus the
// keys the site lacks.
void keepSiteSettings(const platform::Folder& installation, const QString& appDir, const DownloadPlan& plan)
{
    for (const PlannedRow& planned : plan.fetches) {
        if (!isSiteSettingsFile(planned.plan.fileName)) {
            continue;
        }
        const QString stagedPath = stagedPathOf(appDir, planned.plan);
        const QByteArray stagedName = installationName(installation, stagedPath);
        const std::optional<QByteArray> shipped = readInstalled(installation, stagedName);
        if (!shipped) {
            continue; // in place as signed: nothing is installed over the site's file
        }
        const QByteArray siteName =
            installationName(installation, resolveLocalPath(appDir + decodeGbk(planned.plan.fileName)));
        const std::optional<QByteArray> site = readInstalled(installation, siteName);
        if (!site) {
            continue; // a site without the file takes the release's whole
        }
        writeInstallationFile(installation, stagedPath, mergedSiteSettings(*site, *shipped));
        qCInfo(lcUpdate).noquote() << "the release's" << decodeGbk(planned.plan.fileName)
                                   << "adds only the keys this site lacks; the site keeps its own values";
    }
}

} // namespace

void prepareStagedInstall(const platform::Folder& installation, const QString& appDir,
                          const verify::ReleaseCheck& release, const DownloadPlan& plan)
{
    const QSet<QByteArray> staged = markStagedPrograms(installation, appDir, release, plan);
    markProgramsInPlace(installation, appDir, release, staged);
    keepSiteSettings(installation, appDir, plan);
}

} // namespace au
