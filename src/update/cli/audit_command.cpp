/*
 * Carries out the audit commands of the command line and turns their results into printed lines
 * and exit statuses. Verifying works on the installation folder alone: it reads the kept release,
 * checks its signature and only then compares the files. Adopting and repairing instead drive an
 * Updater handed in by the caller, then read the damaged files and the failure text it holds, so
 * those are read after the operation has run. Results go to the output stream and reasons for
 * failure to the error stream.
 */
#include "update/cli/audit_command.h"

#include "common/error.h"
#include "install/install_step.h"
#include "settings/local_path.h"
#include "update/audit/installation_audit.h"
#include "update/check/kept_state.h"
#include "update/updater.h"

#include <QFile>

namespace au {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitIncomplete = 2;

QString stateWord(FileState state)
{
    switch (state) {
    case FileState::Ok:
        return QStringLiteral("ok");
    case FileState::Modified:
        return QStringLiteral("modified");
    case FileState::Missing:
        // Leaves the switch for the return below, which also gives the function a result on every
        // path.
        break;
    }
    return QStringLiteral("missing");
}

// Resolves the folder and strips trailing slashes, so /opt/app// becomes /opt/app; the size check
// keeps a bare / from becoming empty.
QByteArray installationRoot(const QString& appDir)
{
    QByteArray root = QFile::encodeName(resolveLocalPath(appDir));
    while (root.size() > 1 && root.endsWith('/')) {
        root.chop(1);
    }
    return root;
}

} // namespace

int runVerify(const QString& appDir, const DeploymentSettings& deployment, bool verbose, QTextStream& out,
              QTextStream& err)
{
    std::optional<platform::Folder> installation;
    std::optional<KeptReleaseFiles> kept;
    KeptState state;
    // The folder, the kept release and the kept state are read together because a failure in any
    // of them ends the command the same way, before anything is compared.
    try {
        installation.emplace(platform::Folder::open(installationRoot(appDir)));
        kept = readKeptRelease(*installation);
        state = readKeptState(*installation);
    } catch (const Failure& failure) {
        err << "error: " << failure.text() << Qt::endl;
        return kExitFailed;
    }
    if (!kept) {
        err << "error: this installation keeps no installed release (" << kKeptReleaseFolder
            << "); the next --update keeps the release it installs" << Qt::endl;
        return kExitFailed;
    }
    std::optional<VerifiedRelease> release;
    try {
        // The key chain starts from the deployment's public key and takes in the keys of the kept
        // state, so the state has to be read first. The file list is used only once this call has
        // returned without throwing.
        release.emplace(verifyKeptRelease(*kept, verify::KeyChain::fromSetting(deployment.publicKey, state.keys)));
    } catch (const VerifyFailure& failure) {
        err << "error: the kept installed release does not verify: " << failure.text() << Qt::endl;
        return kExitFailed;
    }
    const std::vector<FileState> states = auditInstallation(*installation, appDir, release->files);
    qsizetype counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < states.size(); ++i) {
        // The state's numeric value is the index, so FileState must stay numbered Ok 0, Modified
        // 1, Missing 2; a new state would need a larger array and its own place in the summary.
        ++counts[static_cast<int>(states[i])];
        if (states[i] != FileState::Ok || verbose) {
            // States and release files run in parallel, so index i names the same file in both.
            out << stateWord(states[i]) << ": " << QFile::decodeName(release->files[i].installedPath) << '\n';
        }
    }
    out << "verify: " << states.size() << " file(s), " << counts[0] << " ok, " << counts[1] << " modified, "
        << counts[2] << " missing" << Qt::endl;
    // With 10 files, 8 ok, 1 modified and 1 missing, the sum is 2 and the status is
    // kExitFilesDiffer.
    return counts[1] + counts[2] == 0 ? kExitOk : kExitFilesDiffer;
}

int runAdopt(Updater& updater, QTextStream& out, QTextStream& err)
{
    const Updater::AdoptOutcome outcome = updater.adoptRelease();
    // Printed for every outcome, before the summary or the error, so files already found to differ
    // are listed even when adopting failed.
    for (const Updater::DamagedFile& file : updater.damagedFiles()) {
        out << stateWord(file.state) << ": " << QFile::decodeName(file.installedPath) << '\n';
    }
    switch (outcome) {
    case Updater::AdoptOutcome::Adopted:
        out << "adopt: the release of software version " << updater.form().offeredSoftwareVersion()
            << " is kept as installed" << Qt::endl;
        return kExitOk;
    case Updater::AdoptOutcome::Differs:
        out << "adopt: " << updater.damagedFiles().size()
            << " file(s) differ from the server's release; nothing was adopted" << Qt::endl;
        return kExitFilesDiffer;
    case Updater::AdoptOutcome::Failed:
        break;
    }
    err << "error: " << updater.lastDownloadFailure() << Qt::endl;
    return kExitFailed;
}

int runRepair(Updater& updater, QTextStream& out, QTextStream& err)
{
    InstallStep::Hooks hooks;
    hooks.prompts = updater.options().prompts;
    // Nothing has to be asked to quit here: the command ends by returning its status, and with
    // launch off the product is not started after a repair.
    hooks.requestQuit = [] {};
    hooks.launch = false;
    InstallStep installStep(updater.options().appDir, hooks);
    updater.setInstallStep(&installStep);
    Updater::RepairOutcome outcome = Updater::RepairOutcome::Failed;
    try {
        outcome = updater.repair();
    } catch (const Failure& failure) {
        err << "error: " << failure.text() << Qt::endl;
        return kExitFailed;
    }
    updater.setInstallStep(nullptr);
    for (const Updater::DamagedFile& file : updater.damagedFiles()) {
        out << stateWord(file.state) << ": " << QFile::decodeName(file.installedPath) << '\n';
    }
    switch (outcome) {
    case Updater::RepairOutcome::NothingToRepair:
        out << "repair: every file of the installed release is in place" << Qt::endl;
        return kExitOk;
    case Updater::RepairOutcome::Repaired:
        out << "repair: " << updater.damagedFiles().size() << " file(s) restored" << Qt::endl;
        return kExitOk;
    case Updater::RepairOutcome::Refused:
        err << "error: " << updater.lastDownloadFailure() << Qt::endl;
        return kExitFailed;
    case Updater::RepairOutcome::Failed:
        break;
    }
    // Pushes out the file lines before the error is written, which keeps them in order when both
    // streams reach the same terminal.
    out.flush();
    err << "error: " << updater.lastDownloadFailure() << Qt::endl;
    // Without any damaged file on record the repair failed before it had something to restore,
    // which gives 1; with some on record it was left unfinished, which gives 2.
    return updater.damagedFiles().empty() ? kExitFailed : kExitIncomplete;
}

} // namespace au
