#include "common/ascii_case.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "db/database_link.h"
#include "install/install_step.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/download_plan.h"
#include "update/patch_fetch.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"
#include "verify/row_path.h"
#include "verify/sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <map>
#include <chrono>
#include <optional>

namespace au {

namespace {

// The installed data version as the download compares it: a label that does not hold an integer (the
// "--" of a database that never answered) is a failure of the row that reads it.
std::int32_t installedDataVersionNumber(const FormState& form)
{
    return strictIntegerOrFail(form.installedDataVersion().toLatin1());
}

// A file is run as a script by its extension, and only from a row of the scripts kind.
bool isScriptFile(const QByteArray& fileName)
{
    return asciiUpper(fileName.right(3)) == "SQL";
}

// Why a row failed, naming what failed. The FTP layer reports a refusal by the server's reply and a
// lost connection by what happened to it; the row adds the file it was fetching.
QString rowFailureReason(const RowPlan& plan, const std::exception& failure)
{
    const QString text = QString::fromUtf8(failure.what());
    if (dynamic_cast<const FtpReplyFailure*>(&failure) != nullptr) {
        return QStringLiteral("The FTP server refused %1: %2").arg(decodeGbk(plan.remotePath), text);
    }
    if (dynamic_cast<const NetFailure*>(&failure) != nullptr) {
        return QStringLiteral("Fetching %1 failed: %2").arg(decodeGbk(plan.remotePath), text);
    }
    return text;
}

// Files arrive under this suffix and take their real name only once they verified.
const QString kPartSuffix = QStringLiteral(".autoupdate-part");

// Removes every file and link below the staging folder that this run did not put there, so that only
// files this download verifies can be installed. The folders stay; links are removed, never followed.
void removeLeftovers(const QString& staging, const QSet<QString>& keep)
{
    QDirIterator it(staging, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList doomed;
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString path = QDir::cleanPath(entry.filePath());
        if (entry.isSymLink() || (!entry.isDir() && !keep.contains(path))) {
            doomed.append(path);
        }
    }
    for (const QString& path : doomed) {
        QFile::remove(path);
    }
}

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

void Updater::fetchVerified(const RowPlan& plan, const QString& localPath, const verify::ReleaseCheck& release,
                            LocalPathResolver& staging)
{
    // Nothing is fetched that the signed list does not name, and never more bytes than its signed size.
    const std::optional<std::int64_t> signedSize = release.signedSize(plan.signedPath);
    if (!signedSize) {
        throw VerifyFailure(QStringLiteral("%1 is not in the signed digest list").arg(decodeGbk(plan.signedPath)));
    }
    // The bytes are hashed as they arrive, so the check costs no second read of the file. They arrive
    // under a temporary name, which a failed check deletes: the real name only ever holds verified bytes.
    verify::Sha256 digest;
    const QString target = staging.resolve(localPath);
    const QString part = target + kPartSuffix;
    const auto noteChanged = qScopeGuard([&] { staging.noteChanged(target); });
    auto removePart = qScopeGuard([&part] { QFile::remove(part); });
    // A patch for the installed file, when the release has one, saves most of the transfer; it is checked
    // against the whole file's signed digest on the way. When it fails in any way, the whole file is
    // fetched as if there had been none.
    const bool patched = fetchThroughPatch(*m_ftp, m_form.expectedSize, m_form.productDir, release, plan,
                                           installedPathOf(plan), part);
    if (!patched) {
        m_ftp->get(
            plan.remotePath, part, true, false, [&digest](QByteArrayView block) { digest.update(block); },
            *signedSize);
        release.expect(plan.signedPath, digest.finish());
    }
    if (QFileInfo(part).size() != *signedSize) {
        throw VerifyFailure(QStringLiteral("%1 does not have its signed size").arg(decodeGbk(plan.signedPath)));
    }
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        throw Failure(QStringLiteral("Cannot name the verified file %1").arg(target));
    }
    removePart.dismiss();
}

void Updater::refuseDownload(const QString& reason)
{
    // Nothing was fetched, run, recorded or installed; every ticked row says so.
    m_lastDownloadFailure = reason;
    for (qsizetype i = 0; i < m_form.downloadRows().size(); ++i) {
        if (m_form.downloadRows()[i].checked) {
            m_form.setRowStatus(i, texts::rowFailed(), reason);
        }
    }
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_form.setCheckButtonEnabled(true);
}

// Takes the migration lock before the first script of the download (again, should the connection have
// lost it), and then reads the installed data version anew: a client that migrated this database while
// this one waited has raised it, and its scripts must not run twice.
void Updater::lockMigrations()
{
    if (m_database->migrationsLocked()) {
        return;
    }
    const std::chrono::seconds wait = m_options.deployment.migrationLockWait;
    if (!m_database->lockMigrations(wait)) {
        throw Failure(QStringLiteral("Waited longer than %1 seconds for the migration lock of the database: "
                                     "another client is still running update scripts.")
                          .arg(wait.count()));
    }
    m_form.setInstalledDataVersion(m_database->ReadDataVersion());
}

// Whether a script of scriptVersion is still to be run on this database; true also when the installed
// version is not known, since nothing then shows that it ran.
bool Updater::scriptAboveInstalledVersion(std::int32_t scriptVersion) const
{
    const auto installed = strictInteger(m_form.installedDataVersion().toLatin1());
    return !installed || *installed < scriptVersion;
}

void Updater::advanceOverallProgress()
{
    m_form.setOverallProgress({m_form.overallProgress().maximum, m_form.overallProgress().position + 1});
    processEvents();
}

bool Updater::Button2Click()
{
    // Without the install step nothing fetched could be installed; say so before anything changes.
    if (m_installStep == nullptr) {
        throw Failure(QStringLiteral("The install step is missing."));
    }
    m_lastDownloadFailure.clear();
    QString hostAddress;
    GetLocalIP(hostAddress);
    m_form.setStatusText(texts::downloading());
    m_form.setCheckButtonEnabled(false);
    m_form.setDownloadButtonEnabled(false);

    const qsizetype rowCount = m_form.downloadRows().size();
    m_form.setOverallProgress({rowCount, m_form.overallProgress().position});

    // Only the release that the check verified is downloaded: without one, nothing is fetched at all.
    if (!m_release) {
        refuseDownload(QStringLiteral("No verified release to download; check for updates first."));
        return false;
    }
    removeLeftovers(m_form.appDir + QStringLiteral("Update"), m_stagedByCheck);
    const verify::ReleaseCheck& release = *m_release;

    // The data version named by the last script row reached; it stays for the rows after it, of any kind.
    std::int32_t scriptVersion = 0;
    // Data migrations must not run past a gap: after the first failed script row, no later script of
    // this download runs, and the history row claims only the version that was really reached.
    bool scriptGap = false;
    std::optional<std::int32_t> lastScriptRun;
    // Why the migration lock could not be had: every later script row fails with it too.
    QString lockFailure;
    bool allTickedRowsCompleted = true;
    // Whether a ticked row's file could not be had: the release is then not installed at all. A script
    // row that fails to run does not count: its files install as before, without the versions.
    bool tickedRowFailed = false;
    // The lock is the server's, held by this connection's session: it goes at the end of the download.
    const auto unlock = qScopeGuard([this] { m_database->unlockMigrations(); });
    // The staging folders change only through this loop, so each is read once for the whole download.
    LocalPathResolver staging;
    // The rows already handled, by the signed file they name: one file is fetched, installed and run
    // once, however many rows name it.
    std::map<QByteArray, RowKind> handled;

    for (qsizetype i = 0; i < rowCount; ++i) {
        if (!m_form.downloadRows()[i].checked) {
            // A migration left out is a migration not done: the data version it leads to is not
            // reached, so neither the versions nor the history may claim it, and no later script may
            // run past it.
            const RowPlan skipped = planRow(m_form.downloadRows()[i], m_form.productDir);
            if (skipped.kind == RowKind::Scripts && scriptAboveInstalledVersion(skipped.scriptVersion)) {
                scriptGap = true;
                allTickedRowsCompleted = false;
            }
            advanceOverallProgress();
            continue;
        }
        m_form.setRowStatus(i, texts::rowDownloading());
        const RowPlan plan = planRow(m_form.downloadRows()[i], m_form.productDir);
        const QString localPath = m_form.appDir + QStringLiteral("Update/") + decodeGbk(plan.fileName);
        bool runsScript = false;
        const auto [earlier, firstRow] = handled.emplace(verify::pathKey(plan.signedPath), plan.kind);
        if (!firstRow) {
            // The same kind again is the same file, already handled; under another kind it is a list that
            // tries to make a file a script, or a script something else, and fails.
            m_form.setRowStatus(i, earlier->second == plan.kind ? texts::rowDone() : texts::rowFailed());
            allTickedRowsCompleted = allTickedRowsCompleted && earlier->second == plan.kind;
            tickedRowFailed = tickedRowFailed || earlier->second != plan.kind;
            advanceOverallProgress();
            continue;
        }

        // Whether the row's file could not be had (refused, lost, not verified, no room): unlike a script
        // that cannot run, that leaves the release incomplete on disk.
        bool fileFailed = false;
        try {
            // Fetch: a stale file of an earlier attempt goes first, so that only this download's bytes
            // can ever be installed.
            if (staging.fileExists(localPath)) {
                staging.deleteFile(localPath);
            }
            // The row's progress is measured against the file's signed size, the only size of it that the
            // client trusts, so the server is not asked for one: a round trip less for every file.
            m_form.expectedSize = release.signedSize(plan.signedPath).value_or(0);
            bool fetches = true;
            if (plan.kind == RowKind::Scripts) {
                scriptVersion = plan.scriptVersion;
                // A script for a data version already installed is not fetched.
                fetches = installedDataVersionNumber(m_form) < scriptVersion;
            }
            // Verify: nothing unverified is run or installed.
            if (fetches) {
                fileFailed = true;
                fetchVerified(plan, localPath, release, staging);
                fileFailed = false;
            }

            // Maybe run the script.
            m_form.scriptLog.clear();
            runsScript = plan.kind == RowKind::Scripts && m_form.databaseReachable() &&
                         installedDataVersionNumber(m_form) < scriptVersion && isScriptFile(plan.fileName);
            if (runsScript) {
                if (!lockFailure.isEmpty()) {
                    throw Failure(lockFailure);
                }
                if (scriptGap) {
                    throw Failure(QStringLiteral("An earlier update script failed; later scripts are not run."));
                }
                // The release will not be installed, so its data migrations must not run ahead of it.
                if (tickedRowFailed) {
                    throw Failure(QStringLiteral("An earlier file of this release could not be fetched, so the "
                                                 "release is not installed and its update scripts are not run; "
                                                 "check for updates again."));
                }
                // Data migrations run in ascending order; a script listed again after a newer one never runs.
                if (lastScriptRun && scriptVersion <= *lastScriptRun) {
                    throw Failure(QStringLiteral("The update script %1 comes after the newer script of data version "
                                                 "%2; it is not run.")
                                      .arg(decodeGbk(plan.fileName))
                                      .arg(*lastScriptRun));
                }
                try {
                    lockMigrations();
                } catch (const Failure& failure) {
                    lockFailure = failure.text();
                    throw;
                }
                // Scripts at or below the version read under the lock ran elsewhere: their rows complete.
                runsScript = installedDataVersionNumber(m_form) < scriptVersion;
            }
            if (runsScript) {
                // Each script gets its history row at once, in one transaction with its changes.
                const ScriptRun run = m_database->RunRecordedUpdateScript(
                    m_form.appDir, plan.fileName, hostAddress, QString::number(scriptVersion));
                m_form.scriptLog = run.log;
                if (!run.succeeded) {
                    throw Failure(
                        QStringLiteral("The update script %1 failed: %2").arg(decodeGbk(plan.fileName), run.failure));
                }
                lastScriptRun = scriptVersion;
            }

            // Status.
            m_form.setRowStatus(i, texts::rowDone());
            qCInfo(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[i].caption) << "done";
            advanceOverallProgress();
        } catch (const std::exception& failure) {
            const QString reason = rowFailureReason(plan, failure);
            m_form.setRowStatus(i, texts::rowFailed(), reason);
            qCWarning(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[i].caption) << "failed:" << reason;
            if (staging.fileExists(localPath)) {
                staging.deleteFile(localPath); // no file that failed here stays in the staging folder
            }
            allTickedRowsCompleted = false;
            tickedRowFailed = tickedRowFailed || fileFailed;
            if (plan.kind == RowKind::Scripts || runsScript) {
                scriptGap = true;
            }
        }
    }

    // Every script that ran has its row already. The one row of the update follows only when no script
    // failed or was left out, and when no script row already reached the offered data version, which
    // keeps the row of a release that raises the data version without a script.
    const auto offered = strictInteger(m_form.offeredDataVersion().toLatin1());
    const bool offeredReached = lastScriptRun && offered && *lastScriptRun >= *offered;
    if (!scriptGap && !offeredReached) {
        m_database->RecordUpdateHistory(hostAddress, m_form.offeredDataVersion(), m_form.scriptLog);
    }
    m_database->unlockMigrations();

    m_form.setOverallProgress({rowCount, 0});
    m_form.setStatusText(texts::ready());

    // A release goes in whole or not at all: after a file that failed nothing of it is installed, the files
    // fetched for it leave the staging folder, and the window stays open with every row's reason, so
    // that the user can check again. Scripts that ran keep their history rows and are not run again.
    if (tickedRowFailed) {
        removeLeftovers(m_form.appDir + QStringLiteral("Update"), {});
        qCWarning(lcUpdate) << "a file of the release could not be had: nothing of this release is installed";
        m_form.setCheckButtonEnabled(true);
        return false;
    }
    if (m_installStep == nullptr) {
        throw Failure(QStringLiteral("The install step is missing."));
    }
    const bool installed = m_installStep->InstallUpdate(allTickedRowsCompleted);
    return installed && allTickedRowsCompleted;
}

} // namespace au
