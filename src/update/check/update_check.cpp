#include "update/check/update_check.h"

#include "common/ascii_case.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "common/safe_name.h"
#include "db/database_link.h"
#include "install/installation_files.h"
#include "settings/ini_file.h"
#include "settings/ini_format.h"
#include "settings/local_path.h"
#include "update/check/manifest.h"
#include "update/check/signed_release.h"
#include "update/deployment/deployment_settings.h"
#include "update/fetch/server_source.h"
#include "update/installation.h"
#include "update/pipeline/download_plan.h"
#include "update/update_log.h"
#include "verify/program_list.h"
#include "verify/release_check.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <memory>

namespace au {

namespace {
constexpr QByteArrayView kDefaultProductDir = "/qmxt_autoupdate/yaodian/";
// The path of the offered versions in the product folder, as the signed list names it.
const QByteArray kVersionFile = QByteArrayLiteral("version.ini");

// A version of version.ini as the settings functions read it: a missing or unreadable value is 1.
std::int32_t versionNumber(const IniDocument& version, QByteArrayView key)
{
    const std::optional<QByteArray> value = version.value("qmdatacont", key);
    return value ? strictInteger(*value).value_or(1) : 1;
}

// A version as the labels show it, for the log.
QString shownVersion(const std::optional<std::int32_t>& version)
{
    return version ? QString::number(*version) : QStringLiteral("--");
}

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

// Runs a step on one remote path; a refusal of the server names that path, which the server's reply may
// not do ("550 No such file or directory").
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
template <typename Manifests> void refuseCollidingRows(const SignedNames& names, const Manifests& manifests)
{
    QList<ManifestEntry> entries;
    for (const auto& manifest : manifests) {
        entries += readManifest(manifest.content);
    }
    if (const std::optional<CollidingPaths> both = collidingPaths(entries, names)) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("check", "The release names the files %1 and %2, which would be one file in the "
                                           "installation: their names differ only in letter case. Nothing was "
                                           "changed; tell the publisher.")
                                .arg(decodeGbk(both->first), decodeGbk(both->second)));
    }
}

} // namespace

struct UpdateCheck::OfferedRelease {
    std::unique_ptr<verify::ReleaseCheck> release;
    std::shared_ptr<const SignedNames> names;
    KeptReleaseFiles files;
    QByteArray versionText;
    std::optional<QByteArray> notes;
    QList<SignedManifest> manifests;
};

UpdateCheck::UpdateCheck(const Installation& installation, ServerSource& source, DatabaseLink& database,
                         const DeploymentSettings& deployment, const Clock& clock, CheckObserver& observer,
                         std::function<void()> processEvents)
    : m_installation(installation)
    , m_source(source)
    , m_database(database)
    , m_deployment(deployment)
    , m_clock(clock)
    , m_observer(observer)
    , m_processEvents(std::move(processEvents))
{
}

CheckResult UpdateCheck::run(const CheckRequest& request)
{
    m_versions = request.versions;
    m_findings.statement.reset();
    m_findings.rollout.reset();
    m_keptState = readKeptState(m_installation.folder());
    OfferedRelease offered = fetchFromServers(request.updateHost);
    CheckResult result;
    result.databaseReachable = readDataVersion(request.settingsScrambled, result.databaseReason);
    result.release.databaseReachable = result.databaseReachable;
    if (releaseOlderThanInstallation()) {
        // A vendor pulled a bad release, or another workstation migrated the database further: nothing
        // is offered, and the check says the installation is up to date.
        qCInfo(lcUpdate) << "the signed release is older than the installation; nothing is offered";
        offered.manifests.clear();
    }
    // From here on everything is verified: it may reach the installation and the staging folder.
    if (!admitOfferedRelease(*offered.release, request.takeRolloutEarly)) {
        // The release's rollout has not reached this installation, or stands halted: the check says the
        // installation is up to date, and the command line says why.
        offered.manifests.clear();
    }
    stage(offered, result.release);
    result.release.keys = keyChain();
    return result;
}

void UpdateCheck::stage(OfferedRelease& offered, CheckedRelease& checked)
{
    // The staging folder and one sub-folder for each first-level folder of the signed release, through
    // the installation's handle: a link in place of the staging folder stops the check, so no download
    // ever empties what it points to.
    expectInstallationFolder(m_installation.folder(), m_installation.path(QStringLiteral("Update")));
    for (const QByteArray& name : signedFolders(*offered.release)) {
        if (asciiUpper(name) == "BIN" || !isSafeRelativeName(name)) {
            continue;
        }
        const QString local = m_installation.path(QStringLiteral("Update/") + decodeGbk(name));
        if (!localFolderExists(local)) {
            static_cast<void>(createInstallationFolder(m_installation.folder(), local));
        }
    }
    // The old files go first, so that a link of that name is removed rather than written through; the
    // files are the installation owner's.
    writeInstallationFile(m_installation.folder(), m_installation.path(QStringLiteral("version.ini")),
                          offered.versionText);
    writeInstallationFile(m_installation.folder(), m_installation.path(QStringLiteral("updatelog.txt")),
                          offered.notes.value_or(QByteArray()));
    m_observer.releaseNotes(offered.notes.value_or(QByteArray()));
    checked.stagedByCheck = stageManifests(m_installation, offered.manifests);
    rememberStatement(m_installation, *offered.release->statement());
    checked.release = std::move(offered.release);
    checked.names = std::move(offered.names);
    checked.files = std::move(offered.files);
    checked.productDir = m_productDir;
}

QSet<QString> UpdateCheck::stageSignedManifests(const CheckedRelease* checked,
                                                std::optional<std::int32_t> installedSoftware)
{
    // Manifests are only ever taken against the release that a check verified; without one, the staging
    // folder is emptied of old manifests and nothing new is fetched.
    QList<SignedManifest> manifests;
    if (checked != nullptr) {
        m_productDir = checked->productDir;
        manifests = fetchManifests(m_source, m_observer, *checked->release, m_productDir, installedSoftware);
        listManifestFolder();
    }
    return stageManifests(m_installation, manifests);
}

// The site's own server first, then each mirror: the first that gives a verified release, not older
// than the newest one this installation accepted, is the one the check and the download use. Since
// every file is verified against the publisher's signature, a mirror needs no trust of its own. A server
// being published serves two releases for a moment, so the servers whose release did not verify are
// looked at once more after recheck_wait, on new connections; what fails then is final.
UpdateCheck::OfferedRelease UpdateCheck::fetchFromServers(const QByteArray& updateHost)
{
    const QList<UpdateServer> servers = updateServers(updateHost, m_deployment);
    m_findings.serverInUse.clear();
    m_observer.serverAddress(servers.front().address);
    std::vector<PassedOver> passedOver(static_cast<std::size_t>(servers.size()));
    const std::chrono::seconds wait = m_deployment.recheckWait;
    bool lookedTwice = false;
    for (int look = 1; look <= 2; ++look) {
        for (qsizetype i = 0; i < servers.size(); ++i) {
            PassedOver& earlier = passedOver[static_cast<std::size_t>(i)];
            if (look == 2 && !earlier.refusedRelease) {
                continue;
            }
            // The connection of the server passed over goes first; the last one failing stays as it
            // ended, as with a single server, and the first is the one the check found.
            if (look > 1 || i > 0) {
                m_source.disconnectQuietly();
            }
            try {
                OfferedRelease offered = fetchOfferedRelease(servers[i]);
                m_findings.serverInUse = servers[i].address;
                m_observer.serverAddress(m_findings.serverInUse);
                return offered;
            } catch (const VerifyFailure& failure) {
                earlier = {std::current_exception(), failure.reasonCode(), failure.message(), true};
            } catch (const Failure& failure) {
                earlier = {std::current_exception(), failure.reasonCode(), failure.message(), false};
            } catch (const std::exception& failure) {
                earlier = {std::current_exception(), reason::kInternal,
                           Message::plain(QString::fromUtf8(failure.what())), false};
            }
            qCWarning(lcUpdate).noquote() << QStringLiteral("the check passed over the server %1 (look %2): %3")
                                                 .arg(servers[i].address)
                                                 .arg(look)
                                                 .arg(withCode(earlier.code, earlier.reason.english()));
        }
        const bool anyRefused = std::any_of(passedOver.cbegin(), passedOver.cend(),
                                            [](const PassedOver& server) { return server.refusedRelease; });
        if (look == 2 || wait.count() == 0 || !anyRefused) {
            break;
        }
        qCWarning(lcUpdate).noquote() << "no server gave a release that verified; looking once more in" << wait.count()
                                      << "s, in case a server is being published";
        m_source.disconnectQuietly();
        pause(wait);
        lookedTwice = true;
    }
    throwEveryServerFailed(servers, passedOver, lookedTwice);
}

// Everything of the check that reads one server: the release it offers, verified, and nothing written,
// so that a server passed over leaves no trace but the labels.
UpdateCheck::OfferedRelease UpdateCheck::fetchOfferedRelease(const UpdateServer& server)
{
    if (server.kind == SourceKind::Ftp) {
        qCInfo(lcUpdate).noquote() << QStringLiteral("the check connects to %1%2 port %3 as %4")
                                          .arg(server.mirror ? QStringLiteral("the mirror ") : QString(),
                                               decodeGbk(server.host))
                                          .arg(server.port)
                                          .arg(decodeGbk(server.user));
    } else {
        qCInfo(lcUpdate).noquote() << QStringLiteral("the check reads %1%2")
                                          .arg(server.mirror ? QStringLiteral("the mirror ") : QString(),
                                               server.address);
    }
    // A server that answers each reply just in time, or one that drips, cannot hold the check: its part
    // ends by a deadline of some time-outs, for its own connection and the extra sessions alike, and the
    // next server is tried.
    m_source.setDeadline(
        QDeadlineTimer(m_source.timeout() * DeploymentSettings::kCheckDeadlineTimeouts, Qt::PreciseTimer));
    const auto noDeadline = qScopeGuard([this] { m_source.setDeadline(std::nullopt); });
    // The manifests' extra sessions, and later the download's, go where this connection goes.
    m_source.connect(server);
    m_observer.connected();
    readInstallation();
    if (!server.productDir.isEmpty()) {
        // The mirror keeps the product in a folder of its own; which product it is stays productdir's.
        m_productDir = server.productDir;
        m_observer.productFolder(m_productDir);
    }
    naming(m_productDir, [this] { m_source.enterFolder(m_productDir); });
    // The listing is read as the product's servers expect it, and decides nothing: the staging folders
    // come from the signed release.
    QList<QByteArray> listed;
    ListRemoteFolders(listed);
    qCInfo(lcUpdate) << "the product folder lists" << listed.size() << "folder(s)";
    OfferedRelease offered;
    readSignedFiles(offered);
    return offered;
}

// Nothing the server sends is used before the signed release has verified it, and nothing reaches the
// installation, the staging folder or the database before every file of the check has verified: a
// refused check leaves all three as they were.
void UpdateCheck::readSignedFiles(OfferedRelease& offered)
{
    SignedRelease signedRelease = fetchSignedRelease(m_source, m_productDir, keyChain());
    offered.release = std::make_unique<verify::ReleaseCheck>(std::move(signedRelease.check));
    offered.files = std::move(signedRelease.files);
    verify::ReleaseCheck& release = *offered.release;
    m_findings.statement = release.statement();
    // Which files are programs, when the release says; updaters written before the marks never fetch
    // the file, since no manifest names it.
    const QByteArray programs = verify::ProgramList::kPath.toByteArray();
    if (release.list().find(programs)) {
        release.acceptPrograms(fetchSigned(m_source, release, programs, m_productDir + programs));
    }
    offered.versionText = fetchSigned(m_source, release, kVersionFile, m_productDir + kVersionFile);
    offered.notes = fetchReleaseNotes(m_source, release, m_productDir);
    readOfferedVersions(IniDocument::parse(offered.versionText));
    if (!release.statement()) {
        throw VerifyFailure(reason::kSigStatement,
                            AU_TR("check", "The signature of SHA256SUMS carries no release statement; ask the "
                                           "publisher to sign the release with autoupdate-publish."));
    }
    verify::ClientView client;
    client.product = verify::productPathOf(m_configuredProductDir);
    client.offeredSoftwareVersion = m_versions.offeredSoftware.value_or(0);
    client.offeredDataVersion = m_versions.offeredData.value_or(0);
    client.newestIssuedAt = newestAcceptedIssue(m_installation);
    client.now = m_clock.now();
    judgeRelease(release, client, keyChain());
    offered.manifests = fetchManifests(m_source, m_observer, release, m_productDir, m_versions.installedSoftware);
    listManifestFolder();
    offered.names = std::make_shared<const SignedNames>(release.list().paths());
    refuseCollidingRows(*offered.names, offered.manifests);
}

// The hidden listing of log/ is still filled for the window; nothing of it decides what is fetched.
void UpdateCheck::listManifestFolder()
{
    if (m_source.connected()) {
        m_source.enterFolder(m_productDir + "log/");
        ListRemoteFiles();
    }
}

// The site's own server's reason, then a line for each mirror. A refused release anywhere makes the whole
// a refusal: a server that is down is common, a release that does not verify is the vendor's to hear of.
void UpdateCheck::throwEveryServerFailed(const QList<UpdateServer>& servers, const std::vector<PassedOver>& passedOver,
                                         bool lookedTwice)
{
    // A site without mirrors sees its server's failure as it was, type, code and all.
    if (servers.size() == 1 && !lookedTwice) {
        std::rethrow_exception(passedOver.front().failure);
    }
    const auto refused = std::find_if(passedOver.cbegin(), passedOver.cend(),
                                      [](const PassedOver& server) { return server.refusedRelease; });
    const ReasonCode code = refused != passedOver.cend() ? refused->code : passedOver.front().code;
    Message text = passedOver.front().reason;
    for (qsizetype i = 1; i < servers.size(); ++i) {
        const PassedOver& mirror = passedOver[static_cast<std::size_t>(i)];
        text += AU_TR("check", "\nMirror %1: %2").arg(servers[i].address, withCode(mirror.code, mirror.reason));
    }
    if (refused == passedOver.cend()) {
        throw Failure(code, text);
    }
    if (lookedTwice) {
        text = AU_TR("check", "%1 (The release was checked twice, %2 s apart; if the vendor is publishing a release "
                              "right now, check again in a few minutes.)")
                   .arg(text)
                   .arg(QString::number(m_deployment.recheckWait.count()));
    }
    throw VerifyFailure(code, text);
}

void UpdateCheck::pause(std::chrono::milliseconds span)
{
    const QDeadlineTimer deadline(span);
    while (!deadline.hasExpired()) {
        m_processEvents();
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 0, 20)));
    }
}

void UpdateCheck::setVersions(const Versions& versions)
{
    m_versions = versions;
    m_observer.versionsRead(versions);
}

void UpdateCheck::readInstallation()
{
    const IniFile davazire(m_installation.appDir() + QStringLiteral("Davazire.inf"));
    Versions versions = m_versions;
    versions.installedSoftware = davazire.readInteger("qmdatacont", "client_version", 1);
    setVersions(versions);
    m_configuredProductDir = davazire.readString("qmdatacont", "productdir", kDefaultProductDir);
    m_productDir = m_configuredProductDir;
    m_observer.productFolder(m_productDir);
}

void UpdateCheck::readOfferedVersions(const IniDocument& version)
{
    Versions versions = m_versions;
    versions.offeredSoftware = versionNumber(version, "client_version");
    versions.offeredData = versionNumber(version, "database_version");
    setVersions(versions);
    qCInfo(lcUpdate).noquote() << "product folder" << decodeGbk(m_productDir) << "software version"
                               << shownVersion(versions.installedSoftware) << "->"
                               << shownVersion(versions.offeredSoftware) << "data version offered"
                               << shownVersion(versions.offeredData);
}

// Connects to the product's database and, when it answers, reads the installed data version (creating
// version_log when missing). A database that does not answer is no failure of the check.
bool UpdateCheck::readDataVersion(bool settingsScrambled, QString& reason)
{
    m_findings.databaseAsked = true;
    const DatabaseReach reach = m_database.ConnectDatabase(m_installation.appDir(), settingsScrambled);
    reason = reach.reason;
    if (reach.reachable) {
        Versions versions = m_versions;
        versions.installedData = strictInteger(m_database.ReadDataVersion().toLatin1());
        setVersions(versions);
        qCInfo(lcUpdate).noquote() << "installed data version" << shownVersion(versions.installedData);
    }
    return reach.reachable;
}

bool UpdateCheck::releaseOlderThanInstallation() const
{
    const Versions& v = m_versions;
    const bool olderSoftware = v.offeredSoftware && v.installedSoftware && *v.offeredSoftware < *v.installedSoftware;
    const bool olderData = v.offeredData && v.installedData && *v.offeredData < *v.installedData;
    return olderSoftware || olderData;
}

void UpdateCheck::ListRemoteFolders(QList<QByteArray>& names)
{
    m_source.enterFolder(m_productDir);
    for (const net::ListEntry& entry : m_source.listFolder()) {
        if (entry.kind == net::EntryKind::Folder) {
            names.append(entry.name);
        }
    }
}

void UpdateCheck::ListRemoteFiles()
{
    QList<net::ListEntry> entries;
    try {
        entries = m_source.listFolder();
    } catch (const Failure&) {
        entries.clear(); // a listing that fails leaves the table empty and the check goes on
    }
    m_observer.remoteListing(entries);
}

} // namespace au
