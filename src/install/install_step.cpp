#include "install/install_step.h"

#include "common/gbk_text.h"
#include "install/copy_folder_tree.h"
#include "install/install_file.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <exception>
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
    bool guardedPartFailed = false;
    try {
        AppDir = folderWithSeparator(m_executableFolder);
        CopyFolderTree(AppDir + QStringLiteral("Update\\"), AppDir, &m_report);

        // Read after the copy: a staged Davazire.inf has replaced the local one by now.
        const QString sysName =
            decodeGbk(IniFile(AppDir + QStringLiteral("davazire.inf")).readString("System_usestring", "Sys_name", ""));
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
    } catch (const std::exception&) {
        guardedPartFailed = true;
    }

    const bool installed = !guardedPartFailed && m_report.complete();
    if (!installed && m_hooks.prompts != nullptr) {
        m_hooks.prompts->message(QStringLiteral("复制文件失败，请重新打开升级工具！"));
    }

    // Versions are recorded once, and only when the whole update is in place: after a failure the next
    // check still sees the old version and offers the update again.
    const bool recorded = installed && downloadComplete;
    if (recorded) {
        const IniFile offered(AppDir + QStringLiteral("Version.ini"));
        const std::int32_t clientVersion = offered.readInteger("qmdatacont", "client_version", 1);
        const std::int32_t databaseVersion = offered.readInteger("qmdatacont", "database_version", 1);
        IniFile settings(AppDir + QStringLiteral("davazire.inf"));
        settings.writeInteger("qmdatacont", "client_version", clientVersion);
        settings.writeInteger("qmdatacont", "database_version", databaseVersion);
    }
    DeleteFolderFiles(AppDir + QStringLiteral("Update\\"));
    if (m_hooks.requestQuit) {
        m_hooks.requestQuit();
    }
    return recorded;
}

} // namespace au
