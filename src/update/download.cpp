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
    bool allTickedRowsCompleted = true;
    // The staging folders change only through this loop, so each is read once for the whole download.
    LocalPathResolver staging;

    for (qsizetype i = 0; i < rowCount; ++i) {
        if (!m_form.downloadRows()[i].checked) {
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
                if (scriptGap) {
                    throw Failure(QStringLiteral("An earlier update script failed; later scripts are not run."));
                }
                const ScriptRun run = m_database->RunUpdateScript(m_form.appDir, plan.fileName);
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

    if (!scriptGap) {
        m_database->RecordUpdateHistory(hostAddress, m_form.offeredDataVersion(), m_form.scriptLog);
    } else if (lastScriptRun) {
        m_database->RecordUpdateHistory(hostAddress, QString::number(*lastScriptRun), m_form.scriptLog);
    }

    m_form.setOverallProgress({rowCount, 0});
    m_form.setStatusText(texts::ready());

    if (m_installStep == nullptr) {
        throw Failure(QStringLiteral("The install step is missing."));
    }
    const bool installed = m_installStep->InstallUpdate(allTickedRowsCompleted);
    return installed && allTickedRowsCompleted;
}

} // namespace au
