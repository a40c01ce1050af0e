#include "install/install_step.h"

#include "common/gbk_text.h"
#include "install/copy_folder_tree.h"
#include "install/install_file.h"
#include "install/install_transaction.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <exception>
#include <optional>
#include <utility>

namespace au {

InstallStep::InstallStep(QString executableFolder, Hooks hooks)
    : m_executableFolder(std::move(executableFolder))
    , m_hooks(std::move(hooks))
{
}

bool InstallStep::startDetached(const QString& program)
{
    return QProcess::startDetached(program, QStringList());
}

bool InstallStep::InstallUpdate(bool downloadComplete)
{
    m_report.clear();
    m_rolledBack = false;
    AppDir = folderWithSeparator(m_executableFolder);
    const QString settingsPath = AppDir + QStringLiteral("davazire.inf");

    // The update goes in as a whole or not at all: a file that fails undoes every other one, so the
    // product is never started on a mix of two releases.
    std::optional<InstallTransaction> transaction;
    bool installed = false;
    try {
        QByteArray root = QFile::encodeName(resolveLocalPath(AppDir));
        while (root.size() > 1 && root.endsWith('/')) {
            root.chop(1);
        }
        transaction.emplace(root);
        CopyFolderTree(AppDir + QStringLiteral("Update\\"), AppDir, &m_report, &*transaction);
        installed = m_report.complete();
    } catch (const std::exception& failure) {
        m_report.addProblem(AppDir, QString::fromUtf8(failure.what()));
    }

    // Versions are recorded within the transaction, once and only for a whole update: after a failure
    // the next check still sees the old version and offers the update again, and a kill before the
    // commit takes the versions back with the files.
    const bool recorded = installed && downloadComplete;
    if (installed) {
        try {
            if (recorded) {
                const IniFile offered(AppDir + QStringLiteral("Version.ini"));
                const std::int32_t clientVersion = offered.readInteger("qmdatacont", "client_version", 1);
                const std::int32_t databaseVersion = offered.readInteger("qmdatacont", "database_version", 1);
                IniFile settings(settingsPath);
                transaction->keep(QFile::encodeName(resolveLocalPath(settingsPath)));
                settings.writeInteger("qmdatacont", "client_version", clientVersion);
                settings.writeInteger("qmdatacont", "database_version", databaseVersion);
            }
            transaction->commit();
        } catch (const FileWriteFailure&) {
            // The settings file cannot take the versions: the update is undone, the old product is
            // started as before, and the failure goes to the caller with the staging tree left.
            m_rolledBack = transaction->rollback();
            startProduct();
            throw;
        }
        transaction->finish();
    } else {
        if (transaction) {
            m_rolledBack = transaction->rollback();
        }
        if (m_hooks.prompts != nullptr) {
            m_hooks.prompts->message(QStringLiteral("复制文件失败，请重新打开升级工具！"));
        }
    }
    transaction.reset();

    try {
        startProduct();
    } catch (const std::exception&) {
        // A product that cannot be started is not reported, as before.
    }
    DeleteFolderFiles(AppDir + QStringLiteral("Update\\"));
    if (m_hooks.requestQuit) {
        m_hooks.requestQuit();
    }
    return recorded;
}

void InstallStep::startProduct()
{
    // Read after the install: a staged Davazire.inf has replaced the local one by now.
    const QString sysName = decodeGbk(
        IniFile(AppDir + QStringLiteral("davazire.inf")).readString("System_usestring", "Sys_name", ""));
    const QString program = resolveLocalPath(AppDir + sysName);
    // An update of the product's own program arrives with the bits of a downloaded file; without
    // this it could not be started, now or later.
    if (!sysName.isEmpty()) {
        static_cast<void>(makeExecutable(QFile::encodeName(program)));
    }
    if (m_hooks.launch) {
        // An empty Sys_name leaves the folder itself, which fails to start without a word.
        static_cast<void>(m_hooks.startProgram ? m_hooks.startProgram(program) : startDetached(program));
    }
}

} // namespace au
