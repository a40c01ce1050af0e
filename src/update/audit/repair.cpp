#include "update/audit/repair.h"

#include "common/error.h"
#include "install/install_step.h"
#include "update/audit/installation_audit.h"
#include "update/check/checked_release.h"
#include "update/installation.h"
#include "update/update_log.h"
#include "verify/release_check.h"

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

// The installed release, verified, when it is the one the check verified on the server.
std::optional<VerifiedRelease> installedRelease(const CheckedRelease& checked, const Installation& installation,
                                                const QString& offeredVersion, RepairPlan& plan)
{
    std::optional<KeptReleaseFiles> kept;
    try {
        kept = readKeptRelease(installation.folder());
    } catch (const Failure& failure) {
        plan.failure = repairFailure(failure.reasonCode(), failure.message());
        return std::nullopt;
    }
    if (!kept) {
        plan.failure =
            repairFailure(reason::kRepair, AU_TR("repair", "This installation keeps no installed release to repair "
                                                           "from; use --update, which keeps the release it installs."));
        return std::nullopt;
    }
    std::optional<VerifiedRelease> verified;
    try {
        verified.emplace(verifyKeptRelease(*kept, checked.keys));
    } catch (const VerifyFailure& failure) {
        plan.failure =
            repairFailure(failure.reasonCode(),
                          AU_TR("repair", "The kept installed release does not verify: %1").arg(failure.message()));
        return std::nullopt;
    }
    // Only the release that is installed can mend it: files of another release would leave a mix of two.
    if (kept->sums != checked.files.sums) {
        plan.failure = repairFailure(reason::kRepair, AU_TR("repair", "The server offers another release than the "
                                                                      "installed one (software version %1); --repair "
                                                                      "only restores the installed release. Use "
                                                                      "--update to install the offered one.")
                                                          .arg(offeredVersion));
        plan.ended = RepairOutcome::Refused;
        return std::nullopt;
    }
    return verified;
}

} // namespace

RepairPlan planRepair(const CheckedRelease* checked, const Installation& installation, const QString& offeredVersion)
{
    RepairPlan plan;
    if (checked == nullptr) {
        plan.failure = repairFailure(reason::kRepair,
                                     AU_TR("repair", "No verified release to repair from; the check did not pass."));
        plan.ended = RepairOutcome::Failed;
        return plan;
    }
    const std::optional<VerifiedRelease> installed = installedRelease(*checked, installation, offeredVersion, plan);
    if (!installed) {
        plan.ended = plan.ended.value_or(RepairOutcome::Failed);
        return plan;
    }
    const std::vector<FileState> states =
        auditInstallation(installation.folder(), installation.appDir(), installed->files);
    plan.audited = true;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i] != FileState::Ok) {
            plan.damaged.push_back({installed->files[i].installedPath, states[i]});
            plan.rows.append(repairRow(installed->files[i]));
        }
    }
    if (plan.damaged.empty()) {
        plan.ended = RepairOutcome::NothingToRepair;
        return plan;
    }
    qCInfo(lcUpdate) << "repairing" << plan.damaged.size() << "file(s) of the installed release";
    return plan;
}

RepairOutcome repairEnded(bool fetched, const InstallStep& installStep, QString& failure)
{
    if (!fetched) {
        failure = repairFailure(reason::kFtpFetch, AU_TR("repair", "A file could not be had; nothing was repaired."));
        return RepairOutcome::Failed;
    }
    const InstallReport& report = installStep.report();
    if (!report.complete() || installStep.rolledBack()) {
        failure =
            repairFailure(reason::kInstall,
                          AU_TR("repair", "The repaired files could not be installed; the installation is as it was."));
        return RepairOutcome::Failed;
    }
    return RepairOutcome::Repaired;
}

} // namespace au
