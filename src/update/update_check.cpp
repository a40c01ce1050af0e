#include "common/ascii_case.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/safe_name.h"
#include "common/user_prompts.h"
#include "db/database_link.h"
#include "net/ftp_client.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"
#include "update/ui_texts.h"
#include "update/updater.h"

#include <QFile>

namespace au {

namespace {
constexpr QByteArrayView kDefaultProductDir = "/qmxt_autoupdate/yaodian/";
} // namespace

Updater::CheckOutcome Updater::Button1Click()
{
    m_lastCheck = runCheck();
    return m_lastCheck;
}

Updater::CheckOutcome Updater::runCheck()
{
    m_lastCheckFailure.clear();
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
    } catch (const std::exception& failure) {
        // Whatever the failure, what was done before it stays: labels, folders, files, rows and the
        // connection if it was opened.
        m_lastCheckFailure = QString::fromUtf8(failure.what());
        m_form.setStatusText(texts::checkFailed());
        m_form.setCheckButtonEnabled(true);
        return CheckOutcome::Failed;
    }

    if (!m_form.downloadRows().isEmpty()) {
        m_form.setDownloadButtonEnabled(true);
        return CheckOutcome::UpdatesAvailable;
    }
    m_form.setStatusText(texts::upToDate());
    m_form.setCheckButtonEnabled(true);
    return CheckOutcome::UpToDate;
}

void Updater::runCheckSteps()
{
    m_ftp->connect(QString::fromLatin1(m_form.ftpHost), m_options.deployment.ftpPort, m_form.ftpUser,
                   m_form.ftpPassword);
    m_form.setStatusText(texts::connected());

    const QString appDir = m_form.appDir;
    const IniFile davazire(appDir + QStringLiteral("Davazire.inf"));
    m_form.setInstalledSoftwareVersion(QString::number(davazire.readInteger("qmdatacont", "client_version", 1)));
    m_form.productDir = davazire.readString("qmdatacont", "productdir", kDefaultProductDir);
    m_form.setProductDirText(decodeGbk(m_form.productDir));

    m_ftp->changeDir(m_form.productDir);

    QList<QByteArray> folders;
    ListRemoteFolders(folders);
    for (const QByteArray& name : folders) {
        if (asciiUpper(name) == "BIN" || !isSafeRelativeName(name)) {
            continue;
        }
        const QString local = appDir + QStringLiteral("Update/") + decodeGbk(name);
        if (!localFolderExists(local)) {
            createLocalFolder(local);
        }
    }

    const QString versionFile = appDir + QStringLiteral("version.ini");
    if (localFileExists(versionFile)) {
        deleteLocalFile(versionFile);
    }
    m_ftp->get(m_form.productDir + "version.ini", resolveLocalPath(versionFile), false, false);

    fetchReleaseNotes();

    QFile notes(resolveLocalPath(appDir + QStringLiteral("updatelog.txt")));
    if (!notes.open(QIODevice::ReadOnly)) {
        throw Failure(QStringLiteral("Cannot open %1: %2").arg(notes.fileName(), notes.errorString()));
    }
    m_form.setReleaseNotes(decodeGbk(notes.readAll()));

    const IniFile version(appDir + QStringLiteral("Version.ini"));
    m_form.setOfferedSoftwareVersion(QString::number(version.readInteger("qmdatacont", "client_version", 1)));
    m_form.setOfferedDataVersion(QString::number(version.readInteger("qmdatacont", "database_version", 1)));

    BitBtn2Click();
    Button4Click();
    showDatabaseReach(m_database->ConnectDatabase(m_form.appDir, m_form.settingsScrambled()));
    if (m_form.databaseReachable()) {
        m_form.setInstalledDataVersion(m_database->ReadDataVersion());
    }
}

void Updater::showDatabaseReach(const DatabaseReach& reach)
{
    // A failed connect is no failure of the check: the indicator and the status line tell the user that
    // scripts cannot run, and the check goes on.
    if (reach.reachable) {
        m_form.setDatabaseReachable(true);
        m_form.setStatusText(texts::databaseReachable());
    } else {
        m_form.setStatusText(texts::databaseUnreachable());
        m_form.setDatabaseReachable(false);
    }
}

void Updater::fetchReleaseNotes()
{
    const QString local = m_form.appDir + QStringLiteral("updatelog.txt");
    const auto fetch = [this, &local](const QByteArray& remote) {
        if (localFileExists(local)) {
            deleteLocalFile(local);
        }
        try {
            m_ftp->get(remote, resolveLocalPath(local), false, false);
            return true;
        } catch (const Failure&) {
            return false; // missing notes are no failure of the check
        }
    };
    // The product's own servers answer the Windows form of the path; a Unix server (case-sensitive,
    // "/" only) never finds it, so the second form is tried once when the first fails.
    if (!fetch(m_form.productDir + "Bin\\updatelog.txt")) {
        fetch(m_form.productDir + "bin/updatelog.txt");
    }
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
