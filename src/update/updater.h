#pragma once

#include "install/install_transaction.h"
#include "update/audit/kept_release.h"
#include "update/audit/repair.h"
#include "update/check/checked_release.h"
#include "update/deployment/deployment_settings.h"
#include "update/fetch/server_source.h"
#include "update/form/form_state.h"
#include "update/form/transfer_display.h"
#include "update/installation.h"
#include "update/pipeline/download.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace au {

class Clock;
class DatabaseLink;
class IniFile;
class InstallStep;
class UserPrompts;

// What the logic of the main window needs from the program around it.
struct UpdaterOptions {
    QString appDir; // the executable's folder, ending in a separator
    DeploymentSettings deployment;
    UserPrompts* prompts = nullptr;
    const Clock* clock = nullptr;
    // Lets the window process its pending messages; empty means QCoreApplication::processEvents().
    std::function<void()> processEvents;
    // Support takes this one installation ahead of its rollout group (--now).
    bool takeRolloutEarly = false;
};

// The layer between the window (or the command line) and the update's objects. It holds the window's
// state (form()) and its handlers under their designer names, and for each action makes the object that
// does it: an UpdateCheck for a check, a Download for a download, a repair plan and a Download for a
// repair. It hands them values (the rows, the versions, the check's findings), never the form, and shows
// what they report. The window binds its widgets to form() and forwards its events here; the command line
// drives the same object without a window.
class Updater : public QObject {
    Q_OBJECT

public:
    explicit Updater(UpdaterOptions options, QObject* parent = nullptr);
    ~Updater() override;

    [[nodiscard]] FormState& form() { return m_form; }
    [[nodiscard]] const FormState& form() const { return m_form; }
    // The connection of the check, which the download and the next check use.
    [[nodiscard]] net::FtpClient& ftpClient() { return m_source.ftp().client(); }
    // The protection of the source in use, as --check shows it.
    [[nodiscard]] QString sourceProtection() const { return m_source.protection(); }
    [[nodiscard]] const UpdaterOptions& options() const { return m_options; }
    // What the create handler's recovery of an interrupted install found and did.
    [[nodiscard]] const InstallRecovery& installRecovery() const { return m_installRecovery; }
    // The install-step window is created after the main window; the download hands over to it.
    void setInstallStep(InstallStep* step) { m_installStep = step; }

    // Create handler: AppDir, SettingsIni, FtpHost, the account, Edit2, CheckBox2, the staging folders,
    // then the update check.
    void FormCreate();
    // Close handler: writes update and datapw back through SettingsIni and releases it. Throws
    // FileWriteFailure when a write fails; SettingsIni then stays open for the next attempt.
    void FormCloseQuery();

    // How an update check ended; the window shows it, the command line turns it into an exit status.
    enum class CheckOutcome { Declined, Failed, UpdatesAvailable, UpToDate };

    // The update check (the window's Button1Click), and the two steps it calls directly: the staging of
    // the signed manifests (BitBtn2Click) and the build of the download list (Button4Click).
    CheckOutcome check();
    void stageSignedManifests();
    void buildDownloadList();
    [[nodiscard]] CheckOutcome lastCheckOutcome() const { return m_lastCheck; }
    // Why the last check failed, for the command line and the tests; the window shows only its status.
    [[nodiscard]] const QString& lastCheckFailure() const { return m_lastCheckFailure; }
    // What the last check found: the server in use, the statement, whether it asked the database.
    [[nodiscard]] const QString& serverInUse() const { return m_findings.serverInUse; }
    [[nodiscard]] const std::optional<verify::ReleaseStatement>& releaseStatement() const
    {
        return m_findings.statement;
    }
    [[nodiscard]] bool databaseAsked() const { return m_findings.databaseAsked; }
    [[nodiscard]] const std::optional<verify::RolloutVerdict>& rolloutVerdict() const { return m_findings.rollout; }

    // The download (the window's Button2Click): one Download of the release the last check verified,
    // over the rows as they are ticked. Returns whether the release was installed and recorded.
    bool download();
    // The owed scripts that the last download did not run, with why.
    [[nodiscard]] const QList<ScriptNotRun>& scriptsNotRun() const { return m_run.scriptsNotRun; }
    // Why the last download installed nothing; empty when it installed the release or was refused
    // before its first row.
    [[nodiscard]] const Message& notInstalledReason() const { return m_run.notInstalled; }
    // Why the last download, repair or adoption was refused or failed as a whole; empty otherwise.
    [[nodiscard]] const QString& lastDownloadFailure() const { return m_run.failure; }

    // Repairs the installed release (--repair): every file of it that the installation no longer holds
    // as signed (damagedFiles()) is fetched, verified and installed by the download's own phases, whole
    // or not at all, without a script, a version or a history row.
    using RepairOutcome = au::RepairOutcome;
    RepairOutcome repair();
    using DamagedFile = au::DamagedFile;
    [[nodiscard]] const std::vector<DamagedFile>& damagedFiles() const { return m_damaged; }
    // Takes the release the last check verified as the installed one (--verify --adopt).
    using AdoptOutcome = au::AdoptOutcome;
    AdoptOutcome adoptRelease();

    // For each row of the list, the signed size of the patch that would fetch its file instead of the
    // whole file, when the release has one for the file as installed. Empty when the release has no
    // patches at all or no check verified one.
    [[nodiscard]] std::vector<std::optional<std::uint64_t>> patchSizesOfRows() const;

    [[nodiscard]] bool IsInDownloadList(QByteArrayView name) const;

    // Work events of every FTP transfer.
    void FTPClientWorkBegin(std::int64_t workCountMax);
    void FTPClientWork(std::int64_t workCount);
    void FTPClientWorkEnd();

private:
    // The form as the check and the download report to it.
    class CheckView;
    class DownloadView;
    class WorkEvents;

    void processEvents();
    CheckOutcome runCheck();
    void showCheckFailure(const std::exception& failure);
    void setVersions(const Versions& versions);
    void refuseDownload(const Message& reason);

    UpdaterOptions m_options;
    FormState m_form;
    std::unique_ptr<IniFile> m_settingsIni; // SettingsIni: open from the create handler to the close handler
    ServerSource m_source;
    std::unique_ptr<WorkEvents> m_workEvents;
    TransferDisplay m_transfer;
    std::unique_ptr<DatabaseLink> m_database;
    InstallStep* m_installStep = nullptr;
    InstallRecovery m_installRecovery;
    Installation m_installation;
    CheckOutcome m_lastCheck = CheckOutcome::Failed;
    QString m_lastCheckFailure;
    CheckFindings m_findings;
    // The versions as the labels show them, as the check read them and the scripts raised them.
    Versions m_versions;
    // The release the last check verified; none while a check runs or after one failed.
    std::optional<CheckedRelease> m_checked;
    DownloadOutcome m_run;
    std::vector<DamagedFile> m_damaged;
};

} // namespace au
