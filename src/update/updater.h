#pragma once

#include "install/install_transaction.h"
#include "platform/folder.h"
#include "update/deployment_settings.h"
#include "update/download_plan.h"
#include "update/fetch_sessions.h"
#include "update/form_state.h"
#include "update/installation_audit.h"
#include "update/kept_state.h"
#include "update/update_server.h"
#include "verify/key_chain.h"
#include "verify/release_statement.h"
#include "verify/rollout.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QTemporaryDir;

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFile;

namespace au {

class Clock;
class DatabaseLink;
struct DatabaseReach;
class IniFile;
class IniDocument;
class InstallReport;
class InstallStep;
class PreparedInstall;
class LocalPathResolver;
class StagedPart;
struct DownloadPlan;
struct DownloadRun;
struct OwedScript;
struct PlannedRow;
struct RowPlan;
class UserPrompts;
namespace net {
class FtpClient;
class RateLimiter;
} // namespace net
namespace verify {
class ReleaseCheck;
struct ReleaseStatement;
} // namespace verify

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

// The versions of the installation and of the offered release as the check read them; nothing where it
// could not (the installed data version while the database cannot be reached). The labels only show them.
struct Versions {
    std::optional<std::int32_t> installedSoftware;
    std::optional<std::int32_t> offeredSoftware;
    std::optional<std::int32_t> installedData;
    std::optional<std::int32_t> offeredData;
};

// The logic of the main window: its handlers, its shared fields and the state of its controls (form()).
// The window binds its widgets to form() and forwards its events here; the command line drives the same
// object without a window. Handlers keep the window's names so that each can be found by its control.
class Updater : public QObject {
    Q_OBJECT

public:
    explicit Updater(UpdaterOptions options, QObject* parent = nullptr);
    ~Updater() override;

    [[nodiscard]] FormState& form() { return m_form; }
    [[nodiscard]] const FormState& form() const { return m_form; }
    [[nodiscard]] net::FtpClient& ftpClient() { return *m_ftp; }
    [[nodiscard]] DatabaseLink& databaseLink() { return *m_database; }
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
    [[nodiscard]] CheckOutcome lastCheckOutcome() const { return m_lastCheck; }
    // Why the last check failed, for the command line and the tests; the window shows only its status.
    [[nodiscard]] const QString& lastCheckFailure() const { return m_lastCheckFailure; }
    // The server the last check took its release from, and the download fetches from (the site's own
    // or a mirror, as UpdateServer::address names it); empty when no server gave one.
    [[nodiscard]] const QString& serverInUse() const { return m_serverInUse; }
    // The release statement of the last check: the accepted one, or the one the check refused after its
    // signature verified (an expired release); none when no signature verified.
    [[nodiscard]] const std::optional<verify::ReleaseStatement>& releaseStatement() const { return m_releaseStatement; }
    // What the rollout of the last check's release meant for this installation; nothing when the check
    // verified no release or the installation already runs it.
    [[nodiscard]] const std::optional<verify::RolloutVerdict>& rolloutVerdict() const { return m_rollout; }
    // Why the last download was refused before its first row (the signed release), empty otherwise.
    [[nodiscard]] const QString& lastDownloadFailure() const { return m_lastDownloadFailure; }
    void stageSignedManifests();
    void buildDownloadList();
    [[nodiscard]] const Versions& versions() const { return m_versions; }
    // Whether the last check got as far as asking the database (it does only once the release verified).
    [[nodiscard]] bool databaseAsked() const { return m_databaseAsked; }

    // The download (the window's Button2Click), in its phases: plan, fetch and verify every planned
    // file, see that every owed script can run, prepare the install, migrate the database, commit the
    // install, record. Returns whether the release was installed and recorded (the command line's exit
    // status). A file that cannot be had, a script that cannot run or fails, and an install that cannot
    // be prepared install nothing: the old release stays whole, and the window says why.
    bool download();
    // The owed scripts that the last download did not run, with why; the window and the command line
    // tell the user.
    [[nodiscard]] const QList<ScriptNotRun>& scriptsNotRun() const { return m_scriptsNotRun; }
    // Why the last download installed nothing, with its reason code; empty when it installed the release
    // or was refused before its first row.
    [[nodiscard]] const Message& notInstalledReason() const { return m_notInstalled; }

    // Repairs the installed release: every file of it that the installation no longer holds as signed
    // (damagedFiles()) is fetched from the server, verified and installed by the download's own phases,
    // whole or not at all, without a script, a version or a history row. Needs a check that verified the
    // server's release, and refuses (Refused) when that is not the release the installation keeps;
    // Failed says why in lastDownloadFailure().
    enum class RepairOutcome { NothingToRepair, Repaired, Refused, Failed };
    RepairOutcome repair();
    struct DamagedFile {
        QByteArray installedPath;
        FileState state;
    };
    [[nodiscard]] const std::vector<DamagedFile>& damagedFiles() const { return m_damaged; }

    // Takes the release the last check verified as the one this installation keeps as installed (what
    // --verify and --repair check against), when every file of it that an install places is in place
    // as signed: a site set up by the vendor's installer is then audited from its first day. Otherwise
    // nothing is changed and damagedFiles() names what differs (Differs); Failed says why in
    // lastDownloadFailure().
    enum class AdoptOutcome { Adopted, Differs, Failed };
    AdoptOutcome adoptRelease();

    // For each row of the list, the signed size of the patch that would fetch its file instead of the
    // whole file, when the release has one for the file as installed; fetches the signed release.
    // Empty when the release has no patches at all or cannot be had.
    [[nodiscard]] std::vector<std::optional<std::uint64_t>> patchSizesOfRows();

    void ListRemoteFolders(QList<QByteArray>& names);
    void ListRemoteFiles();
    [[nodiscard]] bool IsInDownloadList(QByteArrayView name) const;

    // Work events of every FTP transfer.
    void FTPClientWorkBegin(std::int64_t workCountMax);
    void FTPClientWork(std::int64_t workCount);
    void FTPClientWorkEnd();

private:
    class WorkEvents;
    // A manifest of the release, verified, as the check stages it: its file name and content.
    struct SignedManifest {
        QString name;
        QByteArray content;
    };

    // What one server offered, verified against the publisher's signature; nothing of it has reached
    // the installation, the staging folder or the database.
    struct OfferedRelease {
        std::unique_ptr<verify::ReleaseCheck> release;
        QByteArray versionText;
        std::optional<QByteArray> notes;
        QList<SignedManifest> manifests;
    };
    // Why the check passed over one server, and whether it was because its release did not verify (the
    // one kind of failure that a second look may mend).
    struct PassedOver {
        std::exception_ptr failure; // as the server's check ended, to be raised unchanged when it was the only one
        ReasonCode code = reason::kInternal;
        Message reason;
        bool refusedRelease = false;
    };

    void processEvents();
    CheckOutcome runCheck();
    void runCheckSteps();
    OfferedRelease fetchFromServers();
    OfferedRelease fetchOfferedRelease(const UpdateServer& server);
    [[noreturn]] void throwEveryServerFailed(const QList<UpdateServer>& servers,
                                             const std::vector<PassedOver>& passedOver, bool lookedTwice);
    void disconnectQuietly();
    void pause(std::chrono::milliseconds span);
    verify::ReleaseCheck fetchRelease(const QTemporaryDir& folder);
    QByteArray fetchSigned(const verify::ReleaseCheck& release, const QByteArray& signedPath,
                           const QByteArray& remotePath, const QTemporaryDir& folder);
    // The same over any session, into the file local; touches nothing of the updater.
    static QByteArray fetchSignedWith(net::FtpClient& ftp, const verify::ReleaseCheck& release,
                                      const QByteArray& signedPath, const QByteArray& remotePath, const QString& local);
    [[nodiscard]] QByteArray fetchManifest(net::FtpClient& ftp, const verify::ReleaseCheck& release,
                                           const QByteArray& signedPath, const QString& local) const;
    void fetchManifestsInSessions(const verify::ReleaseCheck& release, const QTemporaryDir& folder,
                                  const QList<QByteArray>& wanted, std::vector<QByteArray>& contents);
    // Sessions that log in as the check's connection did, ftp_sessions of them with it.
    [[nodiscard]] SessionLogin sessionLogin() const;
    // Runs jobs over the sessions, the check's connection one of them, with the work events of all of them
    // shown as those of one transfer of expectedBytes.
    void runInSessions(FetchSessions& sessions, const std::vector<FetchSessions::Job>& jobs,
                       FetchSessions::Events events, std::int64_t expectedBytes);
    void refuseRelease(const Failure& failure);
    void releaseExpired(const Failure& failure);
    void readInstallation();
    void readOfferedVersions(const IniDocument& version);
    DatabaseReach readDataVersion();
    [[nodiscard]] bool releaseOlderThanInstallation() const;
    void createStagingFolders(const QList<QByteArray>& folders);
    void judgeRelease(const verify::ReleaseCheck& release) const;
    [[nodiscard]] std::optional<std::int64_t> newestAcceptedIssue() const;
    // The keys the check trusts: public_key and what the installation's state remembers.
    [[nodiscard]] verify::KeyChain keyChain() const;
    // The state beside the release the check verified, written when it changed; whether the release is
    // offered to this installation now (its rollout).
    [[nodiscard]] bool admitOfferedRelease(const verify::ReleaseCheck& release);
    void rememberStatement(const verify::ReleaseStatement& statement);
    std::optional<QByteArray> fetchReleaseNotes(const verify::ReleaseCheck& release, const QTemporaryDir& folder);
    QList<SignedManifest> fetchManifests(const verify::ReleaseCheck& release, const QTemporaryDir& folder);
    void stageManifests(const QList<SignedManifest>& manifests);
    // Writes a verified file of the check afresh at its resolved path, through the installation's handle,
    // owned as the installation folder is; throws FileWriteFailure.
    void writeVerifiedFile(const QString& resolvedPath, const QByteArray& content) const;
    void refuseDownload(const Message& reason);
    [[nodiscard]] QString installedPathOf(const RowPlan& plan) const;
    [[nodiscard]] QString stagingPathOf(const RowPlan& plan) const;
    // The staging folder's name below the installation, and those of the folders that plan stages into.
    [[nodiscard]] QByteArray stagingName() const;
    [[nodiscard]] QSet<QByteArray> stagingFoldersOf(const DownloadPlan& plan, LocalPathResolver& staging) const;
    // A row's fetch as it passes between the calling thread and a session.
    struct RowFetch {
        QString localPath;           // in the staging folder, as the rules of the row's kind name it
        QString target;              // the same, resolved
        QString installed;           // the installed file's path, resolved
        bool stageInstalled = false; // an owed script already installed as signed: staged from that copy
        bool inPlace = false;        // the installed file already has the signed digest: nothing fetched
    };
    // How one download resolves its local paths (defined where it is used).
    struct FetchPaths;
    // Fetches a row's file into fetch.target and verifies it; safe on a session's thread, since it reads
    // only what no one changes during the download.
    void fetchVerified(net::FtpClient& ftp, const RowPlan& plan, const QString& target,
                       std::int64_t& expectedSize) const;
    void advanceOverallProgress();
    void setVersions(const Versions& versions);
    // The phases of the download and their steps.
    [[nodiscard]] std::optional<DownloadRun> planPhase();
    [[nodiscard]] bool fetchPhase(const DownloadRun& run);
    void fetchIntoPart(net::FtpClient& ftp, const RowPlan& plan, const verify::ReleaseCheck& release,
                       const StagedPart& part, std::int64_t& expectedSize) const;
    [[nodiscard]] verify::Digest transferPart(net::FtpClient& ftp, const RowPlan& plan, const StagedPart& part,
                                              std::int64_t kept, std::int64_t& startedAt,
                                              std::int64_t& expectedSize) const;
    // From this size on, a transfer's digest is taken on another thread as the bytes arrive.
    static constexpr std::int64_t kHashAsideFrom = 8 << 20;
    [[nodiscard]] static verify::Digest transferHashedAside(net::FtpClient& ftp, const RowPlan& plan, int fd,
                                                            QFile& file, const QString& shown, std::int64_t kept,
                                                            std::int64_t& startedAt, std::int64_t& expectedSize,
                                                            std::int64_t size);
    static void keepBrokenPart(const StagedPart& part) noexcept;
    // The part of the staged file at target (its resolved path), when the signed release names the file.
    [[nodiscard]] std::optional<StagedPart> stagedPartOf(const RowPlan& plan, const QString& target) const;
    [[nodiscard]] QSet<QByteArray> resumablePartsOf(const DownloadPlan& plan, LocalPathResolver& staging) const;
    // The staged files of plan's fetches, which an earlier download may have left verified.
    [[nodiscard]] QSet<QByteArray> stagedFilesOf(const DownloadPlan& plan, LocalPathResolver& staging) const;
    bool fetchRow(const PlannedRow& planned, FetchPaths& paths);
    [[nodiscard]] bool fetchRowsInSessions(const std::vector<PlannedRow>& rows, FetchPaths& paths);
    void prepareRow(const RowPlan& plan, RowFetch& fetch, FetchPaths& paths) const;
    void fetchRowFile(net::FtpClient& ftp, const PlannedRow& planned, RowFetch& fetch,
                      std::int64_t& expectedSize) const;
    bool finishRow(const PlannedRow& planned, const RowFetch& fetch, std::exception_ptr failure, FetchPaths& paths);
    [[nodiscard]] bool installedCopyIsSigned(const RowPlan& plan, const QString& installedPath) const;
    void stageInstalledCopy(const RowPlan& plan, const QString& localPath, LocalPathResolver& staging);
    void abandonDownload(DownloadRun& run);
    [[nodiscard]] bool gatePhase(DownloadRun& run);
    [[nodiscard]] bool migratePhase(DownloadRun& run);
    [[nodiscard]] std::optional<Message> lockForMigration(std::optional<std::int32_t>& dataVersion);
    [[nodiscard]] std::optional<Message> runOwedScript(DownloadRun& run, const OwedScript& script,
                                                       ScriptVerdict verdict);
    void scriptNotRun(DownloadRun& run, const OwedScript& script, const Message& reason);
    // Nothing of the release was installed: the rows, the status line and a box say why; the verified
    // staged files stay for the next run. refused: the prepared install's problems, when it failed.
    void holdRelease(const DownloadRun& run, const InstallReport* refused);
    [[nodiscard]] bool installPhase(const DownloadRun& run, PreparedInstall& prepared);
    // The installed release kept with the install: staged beside the files, installed with them.
    void stageKeptRelease(const DownloadRun& run);
    // Removes the staging folder of the kept release, which the install emptied.
    void unstageKeptRelease();
    [[nodiscard]] std::vector<InstalledFile> installedFilesOf(const DownloadRun& run) const;
    std::optional<VerifiedRelease> installedReleaseForRepair();
    bool fetchAndInstallRepair();
    void recordPhase(const DownloadRun& run, bool installed);
    void publishWork();
    void showDatabaseReach(const DatabaseReach& reach);

    UpdaterOptions m_options;
    FormState m_form;
    std::unique_ptr<IniFile> m_settingsIni; // SettingsIni: open from the create handler to the close handler
    std::unique_ptr<net::FtpClient> m_ftp;
    // max_rate's cap, shared by every FTP session of the run; none without a cap.
    std::shared_ptr<net::RateLimiter> m_rateLimiter;
    std::unique_ptr<WorkEvents> m_workEvents;
    std::unique_ptr<DatabaseLink> m_database;
    InstallStep* m_installStep = nullptr;
    InstallRecovery m_installRecovery;
    // The installation folder, opened once by the create handler: the check's and the staging's writes
    // go through it, beneath it and never through a link.
    std::optional<platform::Folder> m_installation;
    // The opened installation; throws platform::PathFailure (the reason it could not be opened) without it.
    [[nodiscard]] const platform::Folder& installation() const;
    Message m_installationFailure;
    CheckOutcome m_lastCheck = CheckOutcome::Failed;
    Versions m_versions;
    QList<ScriptNotRun> m_scriptsNotRun;
    Message m_notInstalled;
    bool m_databaseAsked = false;
    // The rows of the last download whose installed file already had the signed digest.
    QSet<qsizetype> m_rowsInPlace;
    QString m_lastCheckFailure;
    QString m_serverInUse;
    // The server the check reads (then took its release from): the extra sessions log in there too.
    std::optional<UpdateServer> m_serverUsed;
    // While the check reads a server: the moment its part of the check must be done by, for its own
    // connection and the extra sessions alike.
    std::optional<QDeadlineTimer> m_checkDeadline;
    // productdir of Davazire.inf: which product's release the installation takes, whichever server
    // holds it and in whatever folder.
    QByteArray m_configuredProductDir;
    QString m_lastDownloadFailure;
    // The files that this run's check put into the staging folder (the manifests); the download keeps
    // them and removes everything else it finds there.
    QSet<QString> m_stagedByCheck;
    // The signed release that the last check verified, and against which the download fetches; none
    // while a check runs or after one failed.
    std::unique_ptr<verify::ReleaseCheck> m_release;
    // The signed files of the release the check fetched, as the server sent them, to be kept with the
    // install (the index and list of m_release when it is set).
    KeptReleaseFiles m_releaseFiles;
    std::optional<verify::ReleaseStatement> m_releaseStatement;
    // The installation's kept state as the last check read it (and wrote it, when it changed).
    std::optional<KeptState> m_keptState;
    std::optional<verify::RolloutVerdict> m_rollout;
    std::vector<DamagedFile> m_damaged;
    bool m_repairRefused = false;

    // Work events not yet shown in the window (see publishWork).
    QDateTime m_lastRefresh;
    std::int64_t m_pendingWork = -1;
};

} // namespace au
