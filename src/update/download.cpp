#include "common/ascii_case.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "db/database_link.h"
#include "install/install_step.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/download_plan.h"
#include "update/ui_texts.h"
#include "update/updater.h"
#include "verify/release_check.h"
#include "verify/sha256.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

namespace au {

// The signed digest list of the release, fetched once before the first row. When it cannot be had or
// does not verify, the reason is kept and every row that fetches a file fails with it: nothing
// unverified is ever run or installed.
struct Updater::Release {
    std::optional<verify::ReleaseCheck> check;
    QString problem;
};

namespace {

// The installed data version as the download compares it: a label that does not hold an integer (the
// "--" of a database that never answered) is a failure of the row that reads it.
std::int32_t installedDataVersionNumber(const FormState& form)
{
    return strictIntegerOrFail(form.installedDataVersion().toLatin1());
}

// A file is run as a script by its extension, whatever its folder kind.
bool isScriptFile(const QByteArray& fileName)
{
    return asciiUpper(fileName.right(3)) == "SQL";
}

} // namespace

Updater::Release Updater::fetchRelease()
{
    Release release;
    QTemporaryDir folder;
    if (!folder.isValid()) {
        release.problem = QStringLiteral("Cannot create a temporary folder: %1").arg(folder.errorString());
        return release;
    }
    try {
        const auto fetch = [&](const QByteArray& name) {
            const QString local = folder.filePath(QString::fromLatin1(name));
            m_ftp->get(m_form.productDir + name, local, true, false);
            QFile file(local);
            if (!file.open(QIODevice::ReadOnly)) {
                throw Failure(QStringLiteral("Cannot read %1: %2").arg(local, file.errorString()));
            }
            return file.readAll();
        };
        const QByteArray sums = fetch("SHA256SUMS");
        const QByteArray signature = fetch("SHA256SUMS.minisig");
        release.check = verify::ReleaseCheck::fromFiles(m_options.deployment.publicKey, sums, signature);
    } catch (const Failure& failure) {
        release.problem = failure.text();
    }
    return release;
}

void Updater::fetchVerified(const RowPlan& plan, const QString& localPath, const Release& release,
                            LocalPathResolver& staging)
{
    if (!release.check) {
        throw VerifyFailure(release.problem);
    }
    // The bytes are hashed as they arrive, so the check costs no second read of the file.
    verify::Sha256 digest;
    const QString target = staging.resolve(localPath);
    {
        const auto noteCreated = qScopeGuard([&] { staging.noteChanged(target); });
        m_ftp->get(plan.remotePath, target, true, false, [&digest](QByteArrayView block) { digest.update(block); });
    }
    release.check->expect(plan.signedPath, digest.finish());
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
    QString hostAddress;
    GetLocalIP(hostAddress);
    m_form.setStatusText(texts::downloading());
    m_form.setCheckButtonEnabled(false);
    m_form.setDownloadButtonEnabled(false);

    const qsizetype rowCount = m_form.downloadRows().size();
    m_form.setOverallProgress({rowCount, m_form.overallProgress().position});

    const Release release = fetchRelease();

    // The data version named by the last script row reached; it stays for the rows after it, of any kind.
    std::int32_t scriptVersion = 0;
    // Data migrations must not run past a gap: after the first failed script row, no later script of
    // this download runs, and the history row claims only the version that was really reached.
    bool scriptGap = false;
    std::optional<std::int32_t> lastScriptRun;
    // Why the migration lock could not be had: every later script row fails with it too.
    QString lockFailure;
    bool allTickedRowsCompleted = true;
    // The lock is the server's, held by this connection's session: it goes at the end of the download.
    const auto unlock = qScopeGuard([this] { m_database->unlockMigrations(); });
    // The staging folders change only through this loop, so each is read once for the whole download.
    LocalPathResolver staging;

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

        try {
            // Fetch: a stale file of an earlier attempt goes first, so that only this download's bytes
            // can ever be installed.
            if (staging.fileExists(localPath)) {
                staging.deleteFile(localPath);
            }
            m_form.expectedSize = m_ftp->size(plan.remotePath);
            bool fetches = true;
            if (plan.kind == RowKind::Scripts) {
                scriptVersion = plan.scriptVersion;
                // A script for a data version already installed is not fetched.
                fetches = installedDataVersionNumber(m_form) < scriptVersion;
            }
            // Verify: nothing unverified is run or installed.
            if (fetches) {
                fetchVerified(plan, localPath, release, staging);
            }

            // Maybe run the script.
            m_form.scriptLog.clear();
            runsScript = m_form.databaseReachable() && installedDataVersionNumber(m_form) < scriptVersion &&
                         isScriptFile(plan.fileName);
            if (runsScript) {
                if (!lockFailure.isEmpty()) {
                    throw Failure(lockFailure);
                }
                if (scriptGap) {
                    throw Failure(QStringLiteral("An earlier update script failed; later scripts are not run."));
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
            advanceOverallProgress();
        } catch (const std::exception&) {
            m_form.setRowStatus(i, texts::rowFailed());
            if (staging.fileExists(localPath)) {
                staging.deleteFile(localPath); // no file that failed here stays in the staging folder
            }
            allTickedRowsCompleted = false;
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

    if (m_installStep == nullptr) {
        throw Failure(QStringLiteral("The install step is missing."));
    }
    const bool installed = m_installStep->InstallUpdate(allTickedRowsCompleted);
    return installed && allTickedRowsCompleted;
}

} // namespace au
