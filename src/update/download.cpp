#include "common/ascii_case.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "db/database_link.h"
#include "delta/patch_choice.h"
#include "install/install_step.h"
#include "install/installation_files.h"
#include "install/opened_folders.h"
#include "install/prepared_install.h"
#include "net/ftp_client.h"
#include "platform/folder.h"
#include "settings/local_path.h"
#include "update/download_plan.h"
#include "update/fetch_sessions.h"
#include "update/part_record.h"
#include "update/patch_fetch.h"
#include "update/staged_install.h"
#include "update/staged_part.h"
#include "update/trailing_digest.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"
#include "verify/row_path.h"
#include "verify/sha256.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>

namespace au {

namespace {

// Why a row failed, naming what failed. The FTP layer reports a refusal by the server's reply and a
// lost connection by what happened to it; the row adds the file it was fetching.
Message rowFailureReason(const RowPlan& plan, const std::exception& failure)
{
    const auto* ours = dynamic_cast<const Failure*>(&failure);
    const Message text = ours != nullptr ? ours->message() : Message::plain(QString::fromUtf8(failure.what()));
    const ReasonCode code = ours != nullptr && !ours->reasonCode().isEmpty() ? ours->reasonCode() : reason::kInternal;
    if (dynamic_cast<const FtpReplyFailure*>(&failure) != nullptr) {
        return withCode(reason::kFtpFetch, AU_TR("download", "The FTP server refused %1: %2. Check for updates "
                                                             "again; if it stays so, tell the publisher.")
                                               .arg(decodeGbk(plan.remotePath))
                                               .arg(text));
    }
    if (dynamic_cast<const NetFailure*>(&failure) != nullptr) {
        return withCode(ours->reasonCode().isEmpty() ? reason::kFtpFetch : code,
                        AU_TR("download", "Fetching %1 failed: %2").arg(decodeGbk(plan.remotePath)).arg(text));
    }
    return withCode(code, text);
}

using platform::EntryInfo;
using platform::PathFailure;

[[noreturn]] void refuseLinkForFolder(const platform::Folder& installation, const QByteArray& name)
{
    throw PathFailure(installation.textOf(name),
                      AU_TR("files", "a symbolic link stands where a folder was expected; links are never followed"));
}

// Removes every file and link below the staging folder name that this run did not put there (keep),
// so that only files this download verifies can be installed. The folders stay. Links are removed as
// links, never followed; one in place of a folder that this download stages into (needed) is refused,
// naming it, as is one in place of the staging folder itself.
void removeLeftovers(const platform::Folder& installation, const QByteArray& name, const QSet<QByteArray>& keep,
                     const QSet<QByteArray>& needed)
{
    const EntryInfo::Kind kind = installation.entry(name).kind;
    if (kind == EntryInfo::Kind::Missing) {
        return;
    }
    if (kind == EntryInfo::Kind::Link) {
        refuseLinkForFolder(installation, name);
    }
    for (const platform::FolderEntry& entry : installation.entries(name)) {
        const QByteArray path = name + '/' + entry.name;
        if (entry.kind == EntryInfo::Kind::Folder) {
            removeLeftovers(installation, path, keep, needed);
        } else if (entry.kind == EntryInfo::Kind::Link && needed.contains(path)) {
            refuseLinkForFolder(installation, path);
        } else if (entry.kind == EntryInfo::Kind::Link || !keep.contains(path)) {
            static_cast<void>(installation.remove(path));
        }
    }
}

// The names below the installation of paths; one that lies elsewhere has no name there and is left out.
QSet<QByteArray> installationNames(const platform::Folder& installation, const QSet<QString>& paths)
{
    QSet<QByteArray> names;
    for (const QString& path : paths) {
        try {
            names.insert(installationName(installation, path));
        } catch (const PathFailure&) {
        }
    }
    return names;
}

// Removes the staged file at localPath as an entry: a link goes as a link, and a link on the way to it
// is refused with its name. Its folder is opened once for all the files in it.
void removeStaged(const platform::Folder& installation, const QString& localPath, LocalPathResolver& staging,
                  OpenedFolders& folders)
{
    const QString target = staging.resolve(localPath);
    if (folders.remove(installation, installationName(installation, target))) {
        staging.noteChanged(target);
    }
}

// Opens the installed file at path through the installation's handle, for reading: never through a link,
// and nothing when no plain file stands there.
std::optional<platform::UniqueFd> openInstalled(const platform::Folder& installation, const QString& path)
{
    try {
        platform::UniqueFd fd = installation.openFile(installationName(installation, path),
                                                      platform::OpenMode::Read | platform::OpenMode::NonBlocking);
        if (platform::infoOf(fd.get()).kind != EntryInfo::Kind::File) {
            return std::nullopt;
        }
        return fd;
    } catch (const PathFailure&) {
        return std::nullopt;
    }
}

// Feeds the first length bytes of file to digest, from its start, and leaves the file at their end.
void hashPrefix(QFile& file, std::int64_t length, const QString& shown, verify::Sha256& digest)
{
    constexpr qint64 kBlock = 1024 * 1024;
    QByteArray block(kBlock, Qt::Uninitialized);
    std::int64_t done = 0;
    while (done < length) {
        const qint64 got = file.read(block.data(), std::min<std::int64_t>(kBlock, length - done));
        if (got <= 0) {
            throw FileWriteFailure(reason::kDisk,
                                   AU_TR("download", "Cannot read %1: %2").arg(shown, file.errorString()));
        }
        digest.update(QByteArrayView(block.constData(), got));
        done += got;
    }
}

// The begin handler's rule, on a session whose work events do not reach the window's handlers: a
// transfer whose size query got no size fails before its command is sent, as it does there.
class NoSizeRefused final : public net::WorkObserver {
public:
    NoSizeRefused(net::FtpClient& client, const std::int64_t& expectedSize)
        : m_client(client)
        , m_next(client.workObserver())
        , m_expectedSize(expectedSize)
    {
        m_client.setWorkObserver(this);
    }
    ~NoSizeRefused() override { m_client.setWorkObserver(m_next); }
    NoSizeRefused(const NoSizeRefused&) = delete;
    NoSizeRefused& operator=(const NoSizeRefused&) = delete;

    void workBegin(std::int64_t countMax) override
    {
        if (countMax <= 0 && m_expectedSize < 0) {
            throw Failure(reason::kFtpFetch,
                          AU_TR("progress", "Property value out of range: the server reported no size"));
        }
        if (m_next != nullptr) {
            m_next->workBegin(countMax);
        }
    }
    void work(std::int64_t count) override
    {
        if (m_next != nullptr) {
            m_next->work(count);
        }
    }
    void workEnd() override
    {
        if (m_next != nullptr) {
            m_next->workEnd();
        }
    }

private:
    net::FtpClient& m_client;
    net::WorkObserver* m_next;
    const std::int64_t& m_expectedSize;
};

} // namespace

std::vector<std::optional<std::uint64_t>> Updater::patchSizesOfRows()
{
    std::vector<std::optional<std::uint64_t>> sizes;
    if (!m_release || m_release->patches().isEmpty()) {
        return sizes;
    }
    for (const DownloadRow& row : m_form.downloadRows()) {
        const RowPlan plan = planRow(row, m_form.productDir);
        std::optional<std::uint64_t> size;
        if (const auto offer = patchOfferFor(*m_release, plan, installedPathOf(plan))) {
            size = offer->size;
        }
        sizes.push_back(size);
    }
    return sizes;
}

QString Updater::installedPathOf(const RowPlan& plan) const
{
    return m_form.appDir + decodeGbk(plan.fileName);
}

void Updater::fetchVerified(net::FtpClient& ftp, const RowPlan& plan, const QString& target,
                            std::int64_t& expectedSize) const
{
    const verify::ReleaseCheck& release = *m_release;
    // Nothing is fetched that the signed list does not name, and never more bytes than its signed size.
    const std::optional<std::int64_t> signedSize = release.signedSize(plan.signedPath);
    const std::optional<verify::Digest> listed = release.list().find(plan.signedPath);
    if (!signedSize || !listed) {
        throw VerifyFailure(reason::kSigDigest,
                            AU_TR("download", "%1 is not in the signed digest list").arg(decodeGbk(plan.signedPath)));
    }
    // The bytes arrive under a temporary name, which a failed check deletes: the real name only ever
    // holds verified bytes. Both names are resolved beneath the installation's handle, so a link that a
    // local user put in place of a staging folder or the part file is refused with its name, never
    // written through.
    const platform::Folder& folder = installation();
    const StagedPart part(folder, installationName(folder, target), PartRecord{*listed, *signedSize});
    try {
        fetchIntoPart(ftp, plan, release, part, expectedSize);
        if (part.partEntry().size != *signedSize) {
            throw VerifyFailure(reason::kSigSize,
                                AU_TR("download", "%1 does not have its signed size").arg(decodeGbk(plan.signedPath)));
        }
        try {
            part.complete();
        } catch (const PathFailure& failure) {
            throw Failure(reason::kDisk,
                          AU_TR("download", "Cannot name the verified file %1: %2").arg(target, failure.reason()));
        }
    } catch (const LocalFileFailure&) {
        part.discard();
        throw;
    } catch (const OversizedTransfer&) {
        part.discard();
        throw;
    } catch (const NetFailure&) {
        // A transfer that broke off keeps what arrived, beside its record, for the next download of the
        // same signed file to continue.
        keepBrokenPart(part);
        throw;
    } catch (...) {
        part.discard();
        throw;
    }
}

void Updater::fetchIntoPart(net::FtpClient& ftp, const RowPlan& plan, const verify::ReleaseCheck& release,
                            const StagedPart& part, std::int64_t& expectedSize) const
{
    // A part that an earlier download left for this very file is continued: a patch would need one
    // transfer more, and it failed or was not offered when that part was begun.
    const std::int64_t kept = part.resumableLength();
    if (kept > 0) {
        std::int64_t startedAt = 0;
        const verify::Digest digest = transferPart(ftp, plan, part, kept, startedAt, expectedSize);
        try {
            release.expect(plan.signedPath, digest);
            return;
        } catch (const VerifyFailure& failure) {
            if (startedAt == 0) {
                throw; // fetched whole after all: the server's file is not the signed one
            }
            qCWarning(lcUpdate).noquote() << "the continued part of" << decodeGbk(plan.signedPath)
                                          << "did not verify, fetching it whole:" << failure.text();
        }
    }
    if (kept > 0 || part.resumable()) {
        part.discard(); // a part that is not resumable is never left standing by an earlier try
    }
    // A patch for the installed file, when the release has one, saves most of the transfer; it is checked
    // against the whole file's signed digest on the way. When it fails in any way, the whole file is
    // fetched as if there had been none.
    if (fetchThroughPatch(ftp, expectedSize, m_form.productDir, release, plan, installedPathOf(plan), installation(),
                          part.partName())) {
        return;
    }
    std::int64_t startedAt = 0;
    release.expect(plan.signedPath, transferPart(ftp, plan, part, 0, startedAt, expectedSize));
}

// Transfers the row's file into its part, continuing the first kept bytes when kept > 0 and the server
// accepts REST; gives the digest of the whole part and, in startedAt, where the transfer began.
verify::Digest Updater::transferPart(net::FtpClient& ftp, const RowPlan& plan, const StagedPart& part,
                                     std::int64_t kept, std::int64_t& startedAt, std::int64_t& expectedSize) const
{
    const platform::UniqueFd fd = kept > 0 ? part.openToContinue() : part.startAfresh();
    const QString shown = installation().textOf(part.partName());
    QFile file;
    // Unbuffered, so that each block goes to the file in one write and is not copied again on the way.
    if (!file.open(fd.get(), QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        throw FileWriteFailure(reason::kDisk, AU_TR("download", "Cannot write %1: %2").arg(shown, file.errorString()));
    }
    const std::int64_t size = part.wanted().size;
    if (size >= kHashAsideFrom) {
        return transferHashedAside(ftp, plan, fd.get(), file, shown, kept, startedAt, expectedSize, size);
    }
    // The part already there is hashed first, so that the digest covers every byte of the file and the
    // check still costs no second read of what arrives.
    verify::Sha256 digest;
    if (kept > 0) {
        hashPrefix(file, kept, shown, digest);
    }
    startedAt = ftp.get(
        plan.remotePath, file, shown, [&digest](QByteArrayView block) { digest.update(block); }, size,
        std::min(kept, size),
        [&](std::int64_t offset) {
            if (offset != kept) {
                static_cast<void>(digest.finish()); // the server starts over: so does the digest
            }
            // The row's bar measures what this transfer brings.
            expectedSize = size - offset;
        });
    if (startedAt > 0) {
        qCInfo(lcUpdate).noquote() << "continued" << decodeGbk(plan.signedPath) << "after the" << startedAt
                                   << "bytes already there";
    }
    return digest.finish();
}

// transferPart for a large file: its digest is taken on another thread, from the part as the bytes
// reach it (the kept ones included), so the receiving thread only receives and writes.
verify::Digest Updater::transferHashedAside(net::FtpClient& ftp, const RowPlan& plan, int fd, QFile& file,
                                            const QString& shown, std::int64_t kept, std::int64_t& startedAt,
                                            std::int64_t& expectedSize, std::int64_t size)
{
    std::optional<TrailingDigest> digest;
    std::int64_t end = 0;
    startedAt = ftp.get(
        plan.remotePath, file, shown,
        [&](QByteArrayView block) {
            if (!digest) {
                digest.emplace(fd, shown);
            }
            end += block.size();
            digest->written(end);
        },
        size, std::min(kept, size),
        [&](std::int64_t offset) {
            // The part holds exactly the bytes before offset now, whatever the server agreed to.
            end = offset;
            digest.emplace(fd, shown);
            digest->written(end);
            expectedSize = size - offset;
        });
    if (!digest) {
        digest.emplace(fd, shown);
    }
    return digest->finish(end);
}

void Updater::keepBrokenPart(const StagedPart& part) noexcept
{
    try {
        if (part.holdsBytes()) {
            return;
        }
    } catch (const std::exception&) {
        // a link on the way: nothing of it is kept
    }
    part.discard();
}

void Updater::refuseDownload(const Message& reason)
{
    // Nothing was fetched, run, recorded or installed; every ticked row says so.
    m_lastDownloadFailure = reason.shown();
    qCWarning(lcUpdate).noquote() << "the download was refused:" << reason.english();
    for (qsizetype i = 0; i < m_form.downloadRows().size(); ++i) {
        if (m_form.downloadRows()[i].checked) {
            m_form.setRowStatus(i, texts::rowFailed(), reason.shown());
        }
    }
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_form.setCheckButtonEnabled(true);
}

void Updater::advanceOverallProgress()
{
    m_form.setOverallProgress({m_form.overallProgress().maximum, m_form.overallProgress().position + 1});
    processEvents();
}

bool Updater::download()
{
    std::optional<DownloadRun> run = planPhase();
    if (!run) {
        return false;
    }
    // A release goes in whole or not at all, and its migrations never run ahead of it: after a file
    // that cannot be had, nothing is migrated, installed or recorded.
    if (!fetchPhase(*run)) {
        abandonDownload(*run);
        return false;
    }
    stageKeptRelease(*run);
    // Program and schema move together: the install is prepared before any script runs, the scripts run
    // only when every one of them can, and the install is committed only after the last of them.
    if (!gatePhase(*run)) {
        holdRelease(*run, nullptr);
        return false;
    }
    // The gate took the migration lock when scripts are owed; whatever ends the download gives it back.
    const auto unlock = qScopeGuard([this] { m_database->unlockMigrations(); });
    const std::unique_ptr<PreparedInstall> prepared = m_installStep->prepare();
    if (!prepared->ready()) {
        m_database->unlockMigrations();
        run->notInstalled =
            withCode(reason::kInstall, AU_TR("download", "The files cannot be put in place, so no update script "
                                                         "ran. Remove what stands in the way (the reason names "
                                                         "it), then update again."));
        for (const OwedScript& script : run->plan.scripts) {
            scriptNotRun(*run, script, run->notInstalled);
        }
        holdRelease(*run, &prepared->report());
        return false;
    }
    if (!migratePhase(*run)) {
        prepared->abandon();
        holdRelease(*run, nullptr);
        return false;
    }
    const bool installed = installPhase(*run, *prepared);
    unstageKeptRelease();
    recordPhase(*run, installed);
    return installed;
}

std::optional<DownloadRun> Updater::planPhase()
{
    // Without the install step nothing fetched could be installed; say so before anything changes.
    if (m_installStep == nullptr) {
        throw Failure(reason::kInternal, AU_TR("download", "The install step is missing."));
    }
    m_lastDownloadFailure.clear();
    m_scriptsNotRun.clear();
    m_notInstalled = Message();
    m_rowsInPlace.clear();
    DownloadRun run;
    GetLocalIP(run.hostAddress);
    m_form.setStatusText(texts::downloading());
    m_form.setCheckButtonEnabled(false);
    m_form.setDownloadButtonEnabled(false);
    const qsizetype rowCount = m_form.downloadRows().size();
    m_form.setOverallProgress({rowCount, m_form.overallProgress().position});

    // Only the release that the check verified is downloaded: without one, nothing is fetched at all.
    if (!m_release) {
        refuseDownload(withCode(reason::kSigMissing,
                                AU_TR("download", "No verified release to download; check for updates first.")));
        return std::nullopt;
    }
    run.plan = planDownload(m_form.downloadRows(), m_form.productDir, SignedNames(m_release->list().paths()),
                            m_versions.installedData);
    LocalPathResolver staging; // read before the leftovers go, and not used after
    // Files that an earlier download verified and left for their scripts stay; each is checked against
    // the signed list once more before it counts as fetched.
    removeLeftovers(installation(), stagingName(),
                    installationNames(installation(), m_stagedByCheck) + resumablePartsOf(run.plan, staging) +
                        stagedFilesOf(run.plan, staging),
                    stagingFoldersOf(run.plan, staging));
    for (qsizetype i = 0; i < rowCount; ++i) {
        if (!m_form.downloadRows()[i].checked) {
            advanceOverallProgress();
        }
    }
    for (const qsizetype row : run.plan.needNothing) {
        m_form.setRowStatus(row, texts::rowDone());
        advanceOverallProgress();
    }
    for (const auto& [row, reason] : run.plan.refused) {
        m_form.setRowStatus(row, texts::rowFailed(), reason.shown());
        qCWarning(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[row].caption)
                                      << "refused:" << reason.english();
    }
    return run;
}

// The staging folders, which only the download changes, and the installation, which it only reads; each
// folder is read once.
struct Updater::FetchPaths {
    LocalPathResolver staging;
    LocalPathResolver installed;
    OpenedFolders stagingFolders;
};

bool Updater::fetchPhase(const DownloadRun& run)
{
    // The staging folders change only through this phase, so each is read once for the whole download.
    FetchPaths paths;
    const bool whole = run.plan.refused.empty();
    bool fetched = true;
    // Several files go through the sessions also with ftp_sessions=1: a connection lost during a file
    // is then replaced once and the file fetched on the fresh one.
    if (run.plan.fetches.size() > 1) {
        fetched = fetchRowsInSessions(run.plan.fetches, paths);
    } else {
        for (const PlannedRow& planned : run.plan.fetches) {
            fetched = fetchRow(planned, paths) && fetched;
        }
    }
    if (!fetched || !whole) {
        return false;
    }
    // The staged files as they are to be installed: programs executable, a site's settings its own.
    try {
        prepareStagedInstall(installation(), m_form.appDir, *m_release, run.plan);
    } catch (const Failure& failure) {
        m_lastDownloadFailure = failure.shown();
        qCWarning(lcUpdate).noquote() << "the staged files could not be prepared:" << failure.logged();
        return false;
    }
    return true;
}

QString Updater::stagingPathOf(const RowPlan& plan) const
{
    return m_form.appDir + QStringLiteral("Update/") + decodeGbk(plan.fileName);
}

QByteArray Updater::stagingName() const
{
    return installationName(installation(), resolveLocalPath(m_form.appDir + QStringLiteral("Update")));
}

QSet<QByteArray> Updater::stagingFoldersOf(const DownloadPlan& plan, LocalPathResolver& staging) const
{
    const QByteArray stagingFolder = stagingName();
    QSet<QByteArray> folders;
    for (const PlannedRow& planned : plan.fetches) {
        QByteArray name = installationName(installation(), staging.resolve(stagingPathOf(planned.plan)));
        for (qsizetype cut = name.lastIndexOf('/'); cut > stagingFolder.size(); cut = name.lastIndexOf('/')) {
            name.truncate(cut);
            folders.insert(name);
        }
    }
    return folders;
}

std::optional<StagedPart> Updater::stagedPartOf(const RowPlan& plan, const QString& target) const
{
    const std::optional<std::int64_t> size = m_release->signedSize(plan.signedPath);
    const std::optional<verify::Digest> digest = m_release->list().find(plan.signedPath);
    if (!size || !digest) {
        return std::nullopt;
    }
    const platform::Folder& folder = installation();
    return StagedPart(folder, installationName(folder, target), PartRecord{*digest, *size});
}

QSet<QByteArray> Updater::resumablePartsOf(const DownloadPlan& plan, LocalPathResolver& staging) const
{
    QSet<QByteArray> names;
    for (const PlannedRow& planned : plan.fetches) {
        try {
            const std::optional<StagedPart> part =
                stagedPartOf(planned.plan, staging.resolve(stagingPathOf(planned.plan)));
            if (part && part->resumableLength() > 0) {
                names.insert(part->partName());
                names.insert(part->recordName());
            }
        } catch (const PathFailure&) {
            // a link on the way: the part is not used, and the removal of leftovers names the link
        }
    }
    return names;
}

QSet<QByteArray> Updater::stagedFilesOf(const DownloadPlan& plan, LocalPathResolver& staging) const
{
    QSet<QByteArray> names;
    for (const PlannedRow& planned : plan.fetches) {
        try {
            names.insert(installationName(installation(), staging.resolve(stagingPathOf(planned.plan))));
        } catch (const PathFailure&) {
            // a link on the way: nothing behind it is kept, and the removal of leftovers names the link
        }
    }
    return names;
}

bool Updater::fetchRow(const PlannedRow& planned, FetchPaths& paths)
{
    m_form.setRowStatus(planned.row, texts::rowDownloading());
    RowFetch fetch;
    fetch.localPath = stagingPathOf(planned.plan);
    std::exception_ptr failure;
    try {
        prepareRow(planned.plan, fetch, paths);
        // The row's progress is measured against the file's signed size, the only size of it that the
        // client trusts, so the server is not asked for one: a round trip less for every file.
        m_form.expectedSize = m_release->signedSize(planned.plan.signedPath).value_or(0);
        fetchRowFile(*m_ftp, planned, fetch, m_form.expectedSize);
    } catch (...) {
        failure = std::current_exception();
    }
    return finishRow(planned, fetch, failure, paths);
}

bool Updater::fetchRowsInSessions(const std::vector<PlannedRow>& rows, FetchPaths& paths)
{
    // The staging folder is made ready for every row before the first transfer, on this thread, which
    // alone uses the resolver; the sessions then only write the files they were given.
    std::vector<RowFetch> fetches;
    std::vector<std::exception_ptr> unprepared(rows.size());
    std::vector<FetchSessions::Job> jobs;
    std::int64_t expectedBytes = 0;
    fetches.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        fetches.emplace_back().localPath = stagingPathOf(rows[i].plan);
        try {
            prepareRow(rows[i].plan, fetches[i], paths);
        } catch (...) {
            unprepared[i] = std::current_exception();
        }
        expectedBytes += m_release->signedSize(rows[i].plan.signedPath).value_or(0);
        jobs.emplace_back([this, &rows, &fetches, &unprepared, i](net::FtpClient& client) {
            if (unprepared[i]) {
                std::rethrow_exception(unprepared[i]);
            }
            std::int64_t expectedSize = m_release->signedSize(rows[i].plan.signedPath).value_or(0);
            const NoSizeRefused rule(client, expectedSize);
            fetchRowFile(client, rows[i], fetches[i], expectedSize);
        });
    }
    bool whole = true;
    FetchSessions sessions(sessionLogin(), m_options.deployment.ftpSessions);
    runInSessions(sessions, jobs,
                  {.started = [&](std::size_t i) { m_form.setRowStatus(rows[i].row, texts::rowDownloading()); },
                   .finished =
                       [&](std::size_t i, const std::exception_ptr& failure) {
                           whole = finishRow(rows[i], fetches[i], failure, paths) && whole;
                       },
                   .progress = {}},
                  expectedBytes);
    qCInfo(lcUpdate) << "fetched" << rows.size() << "file(s) over" << sessions.sessionsUsed() << "FTP session(s)";
    return whole;
}

void Updater::prepareRow(const RowPlan& plan, RowFetch& fetch, FetchPaths& paths) const
{
    fetch.target = paths.staging.resolve(fetch.localPath);
    fetch.installed = paths.installed.resolve(installedPathOf(plan));
}

void Updater::fetchRowFile(net::FtpClient& ftp, const PlannedRow& planned, RowFetch& fetch,
                           std::int64_t& expectedSize) const
{
    // A file already installed as signed (a repeated or resumed update) is not fetched again; a script
    // among them is staged from the installed copy, verified once more, to be run.
    const bool inPlace = installedCopyIsSigned(planned.plan, fetch.installed);
    // A file staged by an earlier download that waited for its scripts is used when it still has its
    // signed digest; any other file there is stale and goes, so that only verified bytes are installed.
    const bool staged = !inPlace && installedCopyIsSigned(planned.plan, fetch.target);
    if (!inPlace && !staged) {
        const platform::Folder& folder = installation();
        static_cast<void>(folder.remove(installationName(folder, fetch.target)));
        fetchVerified(ftp, planned.plan, fetch.target, expectedSize);
        return;
    }
    // A part begun for it is not needed any more, and must not be installed.
    if (const std::optional<StagedPart> part = stagedPartOf(planned.plan, fetch.target)) {
        part->discard();
    }
    if (inPlace) {
        static_cast<void>(installation().remove(installationName(installation(), fetch.target)));
    }
    fetch.inPlace = inPlace;
    fetch.stageInstalled = inPlace && planned.script;
}

bool Updater::finishRow(const PlannedRow& planned, const RowFetch& fetch, std::exception_ptr failure, FetchPaths& paths)
{
    LocalPathResolver& staging = paths.staging;
    const RowPlan& plan = planned.plan;
    if (!fetch.target.isEmpty()) {
        staging.noteChanged(fetch.target);
    }
    if (!failure && fetch.stageInstalled) {
        try {
            stageInstalledCopy(plan, fetch.localPath, staging);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        Message reason;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& thrown) {
            reason = rowFailureReason(plan, thrown);
        }
        m_form.setRowStatus(planned.row, texts::rowFailed(), reason.shown());
        qCWarning(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[planned.row].caption)
                                      << "failed:" << reason.english();
        try {
            // No file that failed here stays staged.
            removeStaged(installation(), fetch.localPath, staging, paths.stagingFolders);
        } catch (const std::exception&) {
            // a link on the way, which the row's reason names already; nothing behind it is touched
        }
        return false;
    }
    if (fetch.inPlace) {
        m_rowsInPlace.insert(planned.row);
    }
    if (!planned.script) {
        m_form.setRowStatus(planned.row, texts::rowDone());
        qCInfo(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[planned.row].caption) << "done";
        advanceOverallProgress();
    }
    return true;
}

bool Updater::installedCopyIsSigned(const RowPlan& plan, const QString& installedPath) const
{
    const std::optional<std::int64_t> size = m_release->signedSize(plan.signedPath);
    const std::optional<verify::Digest> listed = m_release->list().find(plan.signedPath);
    if (!size || !listed) {
        return false;
    }
    const std::optional<platform::UniqueFd> fd = openInstalled(installation(), installedPath);
    if (!fd || platform::infoOf(fd->get()).size != *size) {
        return false;
    }
    QFile installed;
    if (!installed.open(fd->get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return false;
    }
    return delta::installedDigest(installed) == listed;
}

void Updater::stageInstalledCopy(const RowPlan& plan, const QString& localPath, LocalPathResolver& staging)
{
    const QString path = resolveLocalPath(installedPathOf(plan));
    const std::optional<platform::UniqueFd> fd = openInstalled(installation(), path);
    QFile installed;
    if (!fd || !installed.open(fd->get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        throw Failure(reason::kDisk, AU_TR("download", "Cannot read %1: it is no longer a file").arg(path));
    }
    const QByteArray content = installed.read(m_release->signedSize(plan.signedPath).value_or(0) + 1);
    m_release->expectContent(plan.signedPath, content);
    const QString target = staging.resolve(localPath);
    const auto noteChanged = qScopeGuard([&] { staging.noteChanged(target); });
    writeVerifiedFile(target, content);
}

void Updater::abandonDownload(DownloadRun& run)
{
    for (const OwedScript& script : run.plan.scripts) {
        if (script.ticked) {
            m_form.setRowStatus(
                script.row, texts::rowFailed(),
                withCode(reason::kFtpFetch, AU_TR("download", "A file of this release could not be had, so the release "
                                                              "is not installed and its update scripts are not run; "
                                                              "check for updates again."))
                    .shown());
        }
    }
    // Nothing of the release is installed: the files fetched for it leave the staging folder, and the
    // window stays open with every row's reason, so that the user can check again.
    qCWarning(lcUpdate) << "a file of the release could not be had: nothing of this release is installed";
    // Only the parts of transfers that broke off stay, to be continued by the next download.
    LocalPathResolver staging;
    removeLeftovers(installation(), stagingName(), resumablePartsOf(run.plan, staging), {});
    const auto failed = std::find_if(run.plan.fetches.begin(), run.plan.fetches.end(), [this](const PlannedRow& row) {
        return m_form.downloadRows()[row.row].status == texts::rowFailed();
    });
    const QString file =
        failed != run.plan.fetches.end() ? decodeGbk(m_form.downloadRows()[failed->row].caption) : QString();
    run.notInstalled = withCode(reason::kFtpFetch, AU_TR("download", "The file %1 of this release could not be had "
                                                                     "(its row says why), so nothing of the release "
                                                                     "was installed and no update script ran. Check "
                                                                     "for updates again.")
                                                       .arg(file));
    holdRelease(run, nullptr);
}

bool Updater::installPhase(const DownloadRun& run, PreparedInstall& prepared)
{
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_scriptsNotRun = run.scriptsNotRun;
    return m_installStep->InstallUpdate(prepared, run.scriptsNotRun.isEmpty());
}

void Updater::holdRelease(const DownloadRun& run, const InstallReport* refused)
{
    unstageKeptRelease();
    m_scriptsNotRun = run.scriptsNotRun;
    m_notInstalled = run.notInstalled;
    qCWarning(lcUpdate).noquote() << "the release was not installed:" << run.notInstalled.english();
    // A fetched row is no longer "done" as if its file were in place: it says that it waits, and why.
    for (const PlannedRow& planned : run.plan.fetches) {
        if (!planned.script && !m_rowsInPlace.contains(planned.row) &&
            m_form.downloadRows()[planned.row].status == texts::rowDone()) {
            m_form.setRowStatus(planned.row, texts::rowNotInstalled(), run.notInstalled.shown());
        }
    }
    QString text = texts::notInstalled() + QStringLiteral("\n\n") + run.notInstalled.shown();
    for (const ScriptNotRun& script : run.scriptsNotRun) {
        text += QStringLiteral("\n%1: %2").arg(decodeGbk(script.name), script.reason.shown());
        qCWarning(lcUpdate).noquote() << "update script" << decodeGbk(script.name)
                                      << "not run:" << script.reason.english();
    }
    if (refused != nullptr) {
        for (const InstallReport::Problem& problem : refused->problems()) {
            text += QStringLiteral("\n%1: %2").arg(problem.path, problem.reason.shown());
        }
    }
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::notInstalled());
    m_form.setCheckButtonEnabled(true);
    if (m_options.prompts != nullptr) {
        m_options.prompts->message(text);
    }
}

void Updater::recordPhase(const DownloadRun& run, bool installed)
{
    // The versions went in with the files; the one row of the update follows, unless a script of this
    // download already wrote the row of the offered data version.
    if (!installed || !m_versions.offeredData) {
        return;
    }
    if (run.dataVersionReached && *run.dataVersionReached >= *m_versions.offeredData) {
        return;
    }
    m_database->RecordUpdateHistory(run.hostAddress, QString::number(*m_versions.offeredData), {});
}

} // namespace au
