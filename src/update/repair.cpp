#include "common/error.h"
#include "common/gbk_text.h"
#include "install/install_step.h"
#include "update/installation_audit.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/release_check.h"

#include <QFile>

namespace au {

namespace {

// The row through which the download fetches a signed file to the place where the installation keeps
// it: a program of bin/ as a BIN row, which installs it at the top, any other file under its own path.
// No row is of the script kind, so a repair never runs a script.
DownloadRow repairRow(const InstalledFile& file)
{
    DownloadRow row;
    row.caption = file.signedPath;
    row.kind = file.signedPath.startsWith("bin/") && file.installedPath == file.signedPath.mid(4)
                   ? QByteArrayLiteral("BIN")
                   : QByteArrayLiteral("FILES");
    row.size = QByteArray::number(file.size);
    return row;
}

// Why a repair did not happen: for the person in their language, for the log in English, one code.
QString repairFailure(ReasonCode code, const Message& why)
{
    qCWarning(lcUpdate).noquote() << "repair:" << withCode(code, why.english());
    return withCode(code, why.shown());
}

} // namespace

std::optional<VerifiedRelease> Updater::installedReleaseForRepair()
{
    std::optional<KeptReleaseFiles> kept;
    try {
        kept = readKeptRelease(installation());
    } catch (const Failure& failure) {
        m_lastDownloadFailure = repairFailure(failure.reasonCode(), failure.message());
        return std::nullopt;
    }
    if (!kept) {
        m_lastDownloadFailure =
            repairFailure(reason::kRepair, AU_TR("repair", "This installation keeps no installed release to repair "
                                                           "from; use --update, which keeps the release it installs."));
        return std::nullopt;
    }
    std::optional<VerifiedRelease> verified;
    try {
        verified.emplace(verifyKeptRelease(*kept, keyChain()));
    } catch (const VerifyFailure& failure) {
        m_lastDownloadFailure =
            repairFailure(failure.reasonCode(),
                          AU_TR("repair", "The kept installed release does not verify: %1").arg(failure.message()));
        return std::nullopt;
    }
    // Only the release that is installed can mend it: files of another release would leave a mix of two.
    if (kept->sums != m_releaseFiles.sums) {
        m_lastDownloadFailure = repairFailure(
            reason::kRepair, AU_TR("repair", "The server offers another release than the installed one "
                                             "(software version %1); --repair only restores the "
                                             "installed release. Use --update to install the offered one.")
                                 .arg(m_form.offeredSoftwareVersion()));
        m_repairRefused = true;
        return std::nullopt;
    }
    return verified;
}

Updater::RepairOutcome Updater::repair()
{
    m_lastDownloadFailure.clear();
    m_damaged.clear();
    m_repairRefused = false;
    if (!m_release) {
        m_lastDownloadFailure = repairFailure(
            reason::kRepair, AU_TR("repair", "No verified release to repair from; the check did not pass."));
        return RepairOutcome::Failed;
    }
    const std::optional<VerifiedRelease> installed = installedReleaseForRepair();
    if (!installed) {
        return m_repairRefused ? RepairOutcome::Refused : RepairOutcome::Failed;
    }
    const std::vector<FileState> states = auditInstallation(installation(), m_form.appDir, installed->files);
    m_form.clearRows();
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i] != FileState::Ok) {
            m_damaged.push_back({installed->files[i].installedPath, states[i]});
            m_form.appendRow(repairRow(installed->files[i]));
        }
    }
    if (m_damaged.empty()) {
        return RepairOutcome::NothingToRepair;
    }
    qCInfo(lcUpdate) << "repairing" << m_damaged.size() << "file(s) of the installed release";
    return fetchAndInstallRepair() ? RepairOutcome::Repaired : RepairOutcome::Failed;
}

bool Updater::fetchAndInstallRepair()
{
    // The download's own phases, on a plan of exactly the damaged files: each fetched within its signed
    // size and verified, all or nothing; nothing migrated, recorded or kept anew.
    std::optional<DownloadRun> run = planPhase();
    if (!run) {
        return false;
    }
    if (!fetchPhase(*run)) {
        abandonDownload(*run);
        m_lastDownloadFailure =
            repairFailure(reason::kFtpFetch, AU_TR("repair", "A file could not be had; nothing was repaired."));
        return false;
    }
    m_form.setStatusText(texts::ready());
    static_cast<void>(m_installStep->InstallUpdate(false));
    const InstallReport& report = m_installStep->report();
    if (!report.complete() || m_installStep->rolledBack()) {
        m_lastDownloadFailure =
            repairFailure(reason::kInstall,
                          AU_TR("repair", "The repaired files could not be installed; the installation is as it was."));
        return false;
    }
    return true;
}

} // namespace au
