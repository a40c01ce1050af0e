#include "common/ascii_case.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "common/safe_name.h"
#include "common/user_prompts.h"
#include "db/database_link.h"
#include "install/installation_files.h"
#include "net/ftp_client.h"
#include "settings/ini_file.h"
#include "settings/ini_format.h"
#include "settings/local_path.h"
#include "update/download_plan.h"
#include "update/manifest.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/program_list.h"
#include "verify/release_check.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

namespace au {

namespace {
constexpr QByteArrayView kDefaultProductDir = "/qmxt_autoupdate/yaodian/";
// The paths of the offered versions and of the release notes in the product folder, as the signed
// list names them.
const QByteArray kVersionFile = QByteArrayLiteral("version.ini");
const QByteArray kNotesFile = QByteArrayLiteral("bin/updatelog.txt");

// A version of version.ini as the settings functions read it: a missing or unreadable value is 1.
std::int32_t versionNumber(const IniDocument& version, QByteArrayView key)
{
    const std::optional<QByteArray> value = version.value("qmdatacont", key);
    return value ? strictInteger(*value).value_or(1) : 1;
}

// Runs a step on one remote path; a refusal of the server names that path, which the server's reply may
// not do ("550 No such file or directory").
// The first-level folders of the signed release, each once, in the list's order: the folders the download
// stages into. A folder the server lists beside them is no part of the release and gets nothing here, so
// a listing of any length costs one pass and leaves no folder behind.
QList<QByteArray> signedFolders(const verify::ReleaseCheck& release)
{
    QList<QByteArray> folders;
    QSet<QByteArray> seen;
    for (const QByteArray& path : release.list().paths()) {
        const qsizetype end = std::min(path.indexOf('/') < 0 ? path.size() : path.indexOf('/'),
                                       path.indexOf('\\') < 0 ? path.size() : path.indexOf('\\'));
        if (end == path.size()) {
            continue; // a file at the top, not in a folder
        }
        const QByteArray folder = path.first(end);
        if (!seen.contains(folder)) {
            seen.insert(folder);
            folders.append(folder);
        }
    }
    return folders;
}

template <typename Step> void naming(const QByteArray& remotePath, const Step& step)
{
    try {
        step();
    } catch (const FtpReplyFailure& failure) {
        throw FtpReplyFailure(
            failure.code(), reason::kFtpRefused,
            AU_TR("check", "The FTP server refused %1: %2").arg(decodeGbk(remotePath)).arg(failure.message()));
    }
}

// Two rows that would land on one file of the installation: only one of them could be installed, and
// which one would be chance. The release is refused before anything of it is written.
template <typename Manifests> void refuseCollidingRows(const verify::ReleaseCheck& release, const Manifests& manifests)
{
    QList<ManifestEntry> entries;
    for (const auto& manifest : manifests) {
        entries += readManifest(manifest.content);
    }
    if (const std::optional<CollidingPaths> both = collidingPaths(entries, SignedNames(release.list().paths()))) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("check", "The release names the files %1 and %2, which would be one file in the "
                                           "installation: their names differ only in letter case. Nothing was "
                                           "changed; tell the publisher.")
                                .arg(decodeGbk(both->first), decodeGbk(both->second)));
    }
}

// The status line keeps its fixed text, and the box says what failed. A server that cannot be reached is
// what every start without the network meets: its status line says enough.
void showCheckFailure(UserPrompts* prompts, const std::exception& failure, const QString& shown)
{
    const auto* ours = dynamic_cast<const Failure*>(&failure);
    const bool unreachable = ours != nullptr && ours->reasonCode().text() == reason::kFtpConnect.text();
    if (!unreachable && prompts != nullptr) {
        prompts->failure(shown);
    }
}

} // namespace

Updater::CheckOutcome Updater::check()
{
    m_lastCheck = runCheck();
    return m_lastCheck;
}

Updater::CheckOutcome Updater::runCheck()
{
    m_lastCheckFailure.clear();
    m_databaseAsked = false;
    m_form.setStatusText(texts::checking());
    m_form.setCheckButtonEnabled(false);

    if (m_ftp->connected()) {
        if (m_options.prompts == nullptr || !m_options.prompts->confirm(texts::disconnectQuestion())) {
            m_form.setCheckButtonEnabled(true);
            return CheckOutcome::Declined;
        }
        try {
            if (m_form.transferring) {
                m_ftp->abort();
            }
            m_ftp->quit();
        } catch (const std::exception&) {
            // The check goes on all the same: if the old connection is in fact still open, the connect
            // below fails, which closes it, and the next check starts afresh.
            if (m_options.prompts != nullptr) {
                m_options.prompts->message(texts::transferInProgress());
            }
        }
    }

    try {
        runCheckSteps();
    } catch (const VerifyFailure& failure) {
        if (failure.reasonCode().text() == reason::kSigExpired.text()) {
            releaseExpired(failure);
        } else {
            refuseRelease(failure);
        }
        return CheckOutcome::Failed;
    } catch (const std::exception& failure) {
        // Whatever the failure, what was done before it stays: labels, folders, files, rows and the
        // connection if it was opened.
        const Message reason = codedMessageOf(failure);
        m_lastCheckFailure = reason.shown();
        qCWarning(lcUpdate).noquote() << "the check failed:" << reason.english();
        m_form.setStatusText(texts::checkFailed());
        m_form.setCheckButtonEnabled(true);
        showCheckFailure(m_options.prompts, failure, m_lastCheckFailure);
        return CheckOutcome::Failed;
    }

    if (!m_form.downloadRows().isEmpty()) {
        qCInfo(lcUpdate) << "the check found" << m_form.downloadRows().size() << "file(s) to update";
        m_form.setDownloadButtonEnabled(true);
        return CheckOutcome::UpdatesAvailable;
    }
    qCInfo(lcUpdate) << "the check found the installation up to date";
    m_form.setStatusText(texts::upToDate());
    m_form.setCheckButtonEnabled(true);
    return CheckOutcome::UpToDate;
}

void Updater::refuseRelease(const Failure& failure)
{
    // The server offered something the publisher did not sign: nothing is offered, nothing was
    // written, and the user is told why and what to do; the box and the log line share the code.
    m_lastCheckFailure = failure.shown();
    qCWarning(lcUpdate).noquote() << "the check refused the release:" << failure.logged();
    m_form.clearRows();
    m_form.setDownloadButtonEnabled(false);
    m_form.setStatusText(texts::releaseRefused());
    m_form.setCheckButtonEnabled(true);
    if (m_options.prompts != nullptr) {
        m_options.prompts->failure(m_lastCheckFailure);
    }
}

void Updater::releaseExpired(const Failure& failure)
{
    // A vendor who forgot to renew, or a clock far off, must not stand between the staff and the
    // product: no box, as when the server cannot be reached; the status line says what happened and
    // whom to tell, and the reason goes to the log and the command line.
    m_lastCheckFailure = failure.shown();
    qCWarning(lcUpdate).noquote() << "the update server's release has expired; tell the software vendor to renew it:"
                                  << failure.logged();
    m_form.clearRows();
    m_form.setDownloadButtonEnabled(false);
    m_form.setStatusText(texts::releaseExpired());
    m_form.setCheckButtonEnabled(true);
}

void Updater::pause(std::chrono::milliseconds span)
{
    const QDeadlineTimer deadline(span);
    while (!deadline.hasExpired()) {
        processEvents();
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 0, 20)));
    }
}

void Updater::runCheckSteps()
{
    // The release of an earlier check is no longer the one offered: nothing may be downloaded against
    // it once this check has begun.
    m_release.reset();
    m_releaseStatement.reset();
    m_rollout.reset();
    m_keptState = readKeptState(installation());
    OfferedRelease offered = fetchFromServers();
    const DatabaseReach reach = readDataVersion();
    if (releaseOlderThanInstallation()) {
        // A vendor pulled a bad release, or another workstation migrated the database further: nothing
        // is offered, and the check says the installation is up to date.
        qCInfo(lcUpdate) << "the signed release is older than the installation; nothing is offered";
        offered.manifests.clear();
    }

    // From here on everything is verified: it may reach the installation and the staging folder.
    if (!admitOfferedRelease(*offered.release)) {
        // The release's rollout has not reached this installation, or stands halted: the check says the
        // installation is up to date, and the command line says why.
        offered.manifests.clear();
    }
    createStagingFolders(signedFolders(*offered.release));
    writeVerifiedFile(resolveLocalPath(m_form.appDir + QStringLiteral("version.ini")), offered.versionText);
    writeVerifiedFile(resolveLocalPath(m_form.appDir + QStringLiteral("updatelog.txt")),
                      offered.notes.value_or(QByteArray()));
    m_form.setReleaseNotes(decodeGbk(offered.notes.value_or(QByteArray())));
    stageManifests(offered.manifests);
    rememberStatement(*offered.release->statement());
    m_release = std::move(offered.release);

    buildDownloadList();
    showDatabaseReach(reach);
}

// Everything of the check that reads one server: the release it offers, verified, and nothing written,
// so that a server passed over leaves no trace but the labels.
Updater::OfferedRelease Updater::fetchOfferedRelease(const UpdateServer& server)
{
    qCInfo(lcUpdate).noquote() << QStringLiteral("the check connects to %1%2 port %3 as %4")
                                      .arg(server.mirror ? QStringLiteral("the mirror ") : QString(),
                                           decodeGbk(server.host))
                                      .arg(server.port)
                                      .arg(decodeGbk(server.user));
    // The manifests' extra sessions, and later the download's, go where this connection goes.
    m_serverUsed = server;
    m_ftp->setTls(server.tls);
    // A server that answers each reply just in time, or one that drips, cannot hold the check: its part
    // ends by a deadline of some time-outs, and the next server is tried.
    m_checkDeadline = QDeadlineTimer(m_ftp->timeout() * DeploymentSettings::kCheckDeadlineTimeouts, Qt::PreciseTimer);
    m_ftp->setDeadline(m_checkDeadline);
    const auto noDeadline = qScopeGuard([this] {
        m_checkDeadline.reset();
        m_ftp->setDeadline(std::nullopt);
    });
    m_ftp->connect(QString::fromLatin1(server.host), server.port, server.user, server.password);
    m_form.setStatusText(texts::connected());
    readInstallation();
    if (!server.productDir.isEmpty()) {
        // The mirror keeps the product in a folder of its own; which product it is stays productdir's.
        m_form.productDir = server.productDir;
        m_form.setProductDirText(decodeGbk(m_form.productDir));
    }
    naming(m_form.productDir, [this] { m_ftp->changeDir(m_form.productDir); });
    OfferedRelease offered;
    // The listing is read as the product's servers expect it, and decides nothing: the staging folders
    // come from the signed release.
    QList<QByteArray> listed;
    ListRemoteFolders(listed);
    qCInfo(lcUpdate) << "the product folder lists" << listed.size() << "folder(s)";

    // Nothing the server sends is used before the signed release has verified it, and nothing reaches
    // the installation, the staging folder or the database before every file of the check has
    // verified: a refused check leaves all three as they were.
    QTemporaryDir received;
    if (!received.isValid()) {
        throw Failure(reason::kDisk,
                      AU_TR("check", "Cannot create a temporary folder: %1").arg(received.errorString()));
    }
    offered.release = std::make_unique<verify::ReleaseCheck>(fetchRelease(received));
    m_releaseStatement = offered.release->statement();
    // Which files are programs, when the release says; updaters written before the marks never fetch
    // the file, since no manifest names it.
    const QByteArray programs = verify::ProgramList::kPath.toByteArray();
    if (offered.release->list().find(programs)) {
        offered.release->acceptPrograms(
            fetchSigned(*offered.release, programs, m_form.productDir + programs, received));
    }
    offered.versionText = fetchSigned(*offered.release, kVersionFile, m_form.productDir + kVersionFile, received);
    offered.notes = fetchReleaseNotes(*offered.release, received);
    readOfferedVersions(IniDocument::parse(offered.versionText));
    judgeRelease(*offered.release);
    offered.manifests = fetchManifests(*offered.release, received);
    refuseCollidingRows(*offered.release, offered.manifests);
    return offered;
}

void Updater::readInstallation()
{
    const IniFile davazire(m_form.appDir + QStringLiteral("Davazire.inf"));
    Versions versions = m_versions;
    versions.installedSoftware = davazire.readInteger("qmdatacont", "client_version", 1);
    setVersions(versions);
    m_configuredProductDir = davazire.readString("qmdatacont", "productdir", kDefaultProductDir);
    m_form.productDir = m_configuredProductDir;
    m_form.setProductDirText(decodeGbk(m_form.productDir));
}

void Updater::readOfferedVersions(const IniDocument& version)
{
    Versions versions = m_versions;
    versions.offeredSoftware = versionNumber(version, "client_version");
    versions.offeredData = versionNumber(version, "database_version");
    setVersions(versions);
    qCInfo(lcUpdate).noquote() << "product folder" << decodeGbk(m_form.productDir) << "software version"
                               << m_form.installedSoftwareVersion() << "->" << m_form.offeredSoftwareVersion()
                               << "data version offered" << m_form.offeredDataVersion();
}

// Connects to the product's database and, when it answers, reads the installed data version (creating
// version_log when missing). A database that does not answer is no failure of the check.
DatabaseReach Updater::readDataVersion()
{
    m_databaseAsked = true;
    const DatabaseReach reach = m_database->ConnectDatabase(m_form.appDir, m_form.settingsScrambled());
    if (reach.reachable) {
        Versions versions = m_versions;
        versions.installedData = strictInteger(m_database->ReadDataVersion().toLatin1());
        setVersions(versions);
        qCInfo(lcUpdate).noquote() << "installed data version" << m_form.installedDataVersion();
    }
    return reach;
}

bool Updater::releaseOlderThanInstallation() const
{
    const Versions& v = m_versions;
    const bool olderSoftware = v.offeredSoftware && v.installedSoftware && *v.offeredSoftware < *v.installedSoftware;
    const bool olderData = v.offeredData && v.installedData && *v.offeredData < *v.installedData;
    return olderSoftware || olderData;
}

// The staging folder and one sub-folder for each first-level folder of the signed release, through the
// installation's handle: a link in place of the staging folder stops the check, so no download ever
// empties what it points to.
void Updater::createStagingFolders(const QList<QByteArray>& folders)
{
    expectInstallationFolder(installation(), resolveLocalPath(m_form.appDir + QStringLiteral("Update")));
    for (const QByteArray& name : folders) {
        if (asciiUpper(name) == "BIN" || !isSafeRelativeName(name)) {
            continue;
        }
        const QString local = resolveLocalPath(m_form.appDir + QStringLiteral("Update/") + decodeGbk(name));
        if (!localFolderExists(local)) {
            static_cast<void>(createInstallationFolder(installation(), local));
        }
    }
}

void Updater::showDatabaseReach(const DatabaseReach& reach)
{
    // A failed connect is no failure of the check: the indicator and the status line tell the user that
    // scripts cannot run, and the check goes on.
    if (reach.reachable) {
        qCInfo(lcUpdate) << "the database is reachable";
        m_form.setDatabaseReachable(true);
        m_form.setStatusText(texts::databaseReachable());
    } else {
        qCWarning(lcUpdate).noquote() << "the database is not reachable:" << reach.reason;
        m_form.setStatusText(texts::databaseUnreachable());
        m_form.setDatabaseReachable(false);
    }
}

std::optional<QByteArray> Updater::fetchReleaseNotes(const verify::ReleaseCheck& release, const QTemporaryDir& folder)
{
    // Notes that the release does not sign are not shown; missing notes are no failure of the check. The
    // exact path comes first; a list that has them in other letters (Bin/updatelog.txt) is matched too.
    const std::optional<QByteArray> signedNotes = SignedNames(release.list().paths()).match(kNotesFile);
    if (!signedNotes) {
        qCInfo(lcUpdate) << "the signed release has no release notes";
        return std::nullopt;
    }
    // The product's own servers answer the Windows form of the path; a Unix server (case-sensitive,
    // "/" only) never finds it, so the second form is tried once when the first fails. Notes that
    // arrive but do not verify fail the check like any other file of the release.
    const QByteArray windowsForm = m_form.productDir + "Bin\\updatelog.txt";
    const QByteArray unixForm = m_form.productDir + *signedNotes;
    for (const QByteArray& remote : {windowsForm, unixForm}) {
        try {
            return fetchSigned(release, *signedNotes, remote, folder);
        } catch (const FtpReplyFailure& failure) {
            qCInfo(lcUpdate).noquote() << "no release notes at" << decodeGbk(remote) << ":" << failure.text();
        }
    }
    return std::nullopt;
}

void Updater::ListRemoteFolders(QList<QByteArray>& names)
{
    m_ftp->changeDir(m_form.productDir);
    for (const net::ListEntry& entry : m_ftp->list()) {
        if (entry.kind == net::EntryKind::Folder) {
            names.append(entry.name);
        }
    }
}

} // namespace au
