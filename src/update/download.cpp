#include "common/ascii_case.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "db/database_link.h"
#include "install/install_step.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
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

std::int32_t installedDataVersion(const FormState& form)
{
    return strictIntegerOrFail(form.label12().toLatin1());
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
            m_ftp->get(m_form.ProductDir + name, local, true, false);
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

bool Updater::Button2Click()
{
    QString hostAddress;
    GetLocalIP(hostAddress);
    m_form.setStatusText(texts::downloading());
    m_form.setButton1Enabled(false);
    m_form.setButton2Enabled(false);

    const qsizetype rowCount = m_form.listView1().size();
    m_form.setProgressBar2({rowCount, m_form.progressBar2().position});

    const Release release = fetchRelease();

    std::int32_t scriptVersion = 0;
    // Data migrations must not run past a gap: after the first failed script row, no later script of
    // this download runs, and the history row claims only the version that was really reached.
    bool scriptGap = false;
    std::optional<std::int32_t> lastScriptRun;
    bool allTickedRowsCompleted = true;
    // The staging folders change only through this loop, so each is read once for the whole download.
    LocalPathResolver staging;

    for (qsizetype i = 0; i < rowCount; ++i) {
        if (!m_form.listView1()[i].checked) {
            m_form.setProgressBar2({rowCount, m_form.progressBar2().position + 1});
            processEvents();
            continue;
        }
        m_form.setRowStatus(i, texts::rowDownloading());
        const DownloadRow row = m_form.listView1()[i];
        const QByteArray kind = asciiUpper(row.kind);
        QByteArray fileName = row.caption;
        QByteArray scriptVersionText;
        if (kind == "BIN") {
            fileName = row.caption.size() > 4 ? row.caption.sliced(4) : QByteArray();
        }
        if (kind == "SCRIPTS") {
            scriptVersionText = row.caption.size() > 12 ? row.caption.sliced(8, row.caption.size() - 12) : QByteArray();
        }
        const QString localPath = m_form.AppDir + QStringLiteral("Update/") + decodeGbk(fileName);
        bool runsScript = false;

        try {
            if (staging.fileExists(localPath)) {
                staging.deleteFile(localPath);
            }

            verify::Sha256 digest;
            const net::FtpClient::BlockTap tap = [&digest](QByteArrayView block) { digest.update(block); };
            bool fetched = false;
            const auto fetch = [&](const QByteArray& remote) {
                if (!release.check) {
                    throw VerifyFailure(release.problem);
                }
                const QString target = staging.resolve(localPath);
                const auto noteCreated = qScopeGuard([&] { staging.noteChanged(target); });
                m_ftp->get(remote, target, true, false, tap);
                fetched = true;
            };

            if (kind == "BIN") {
                const QByteArray remote = m_form.ProductDir + "bin/" + fileName;
                m_form.ExpectedSize = m_ftp->size(remote);
                fetch(remote);
            } else if (kind == "SCRIPTS") {
                const QByteArray remote = m_form.ProductDir + fileName;
                m_form.ExpectedSize = m_ftp->size(remote);
                scriptVersion = lenientInteger(scriptVersionText);
                if (installedDataVersion(m_form) < scriptVersion) {
                    fetch(remote);
                }
            } else {
                const QByteArray remote = m_form.ProductDir + fileName;
                m_form.ExpectedSize = m_ftp->size(remote);
                fetch(remote);
            }

            if (fetched) {
                release.check->expect(verify::ReleaseCheck::pathOfRow(row.caption, row.kind), digest.finish());
            }

            m_form.Memo1.clear();
            runsScript = m_form.checkBox1() && installedDataVersion(m_form) < scriptVersion &&
                         asciiUpper(fileName.right(3)) == "SQL";
            if (runsScript) {
                if (scriptGap) {
                    throw Failure(QStringLiteral("An earlier update script failed; later scripts are not run."));
                }
                if (!m_database->RunUpdateScript(fileName)) {
                    throw Failure(QStringLiteral("The update script %1 failed.").arg(decodeGbk(fileName)));
                }
                lastScriptRun = scriptVersion;
            }

            m_form.setRowStatus(i, texts::rowDone());
            m_form.setProgressBar2({rowCount, m_form.progressBar2().position + 1});
            processEvents();
        } catch (const std::exception&) {
            m_form.setRowStatus(i, texts::rowFailed());
            if (staging.fileExists(localPath)) {
                staging.deleteFile(localPath); // no file that failed here stays in the staging folder
            }
            allTickedRowsCompleted = false;
            if (kind == "SCRIPTS" || runsScript) {
                scriptGap = true;
            }
        }
    }

    if (!scriptGap) {
        m_database->RecordUpdateHistory(hostAddress, m_form.label14());
    } else if (lastScriptRun) {
        m_database->RecordUpdateHistory(hostAddress, QString::number(*lastScriptRun));
    }

    m_form.setProgressBar2({rowCount, 0});
    m_form.setStatusText(texts::ready());

    if (m_installStep == nullptr) {
        throw Failure(QStringLiteral("The install step is missing."));
    }
    const bool installed = m_installStep->InstallUpdate(allTickedRowsCompleted);
    return installed && allTickedRowsCompleted;
}

} // namespace au
