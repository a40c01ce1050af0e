#include "install/install_step.h"

#include "common/gbk_text.h"
#include "install/copy_folder_tree.h"
#include "install/install_file.h"
#include "install/install_log.h"
#include "install/install_transaction.h"
#include "install/prepared_install.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"
#include "settings/own_files.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <exception>
#include <optional>
#include <utility>

namespace au {

namespace {

// One line for the outcome, one for each file that could not be installed.
void logOutcome(const InstallReport& report, bool installed, bool recorded, bool rolledBack)
{
    for (const InstallReport::Problem& problem : report.problems()) {
        qCWarning(lcInstall).noquote() << "not installed:" << problem.path << "-" << problem.reason.english();
    }
    if (installed) {
        qCInfo(lcInstall) << "installed" << report.installed().size() << "file(s);"
                          << (recorded ? "versions recorded" : "no versions recorded: a row failed");
    } else {
        qCWarning(lcInstall) << "the install failed;"
                             << (rolledBack ? "every file was put back" : "the files could not all be put back");
    }
}

} // namespace

InstallStep::InstallStep(QString executableFolder, Hooks hooks)
    : m_executableFolder(std::move(executableFolder))
    , m_hooks(std::move(hooks))
{
}

namespace {
// Set once at the start of the program, before any thread runs.
std::optional<QProcessEnvironment> g_productEnvironment;
std::optional<platform::FileMode> g_productCreationMask;
} // namespace

void InstallStep::setProductEnvironment(const QProcessEnvironment& environment)
{
    g_productEnvironment = environment;
}

void InstallStep::setProductCreationMask(platform::FileMode mask)
{
    g_productCreationMask = mask;
}

bool InstallStep::startDetached(const QString& program)
{
    // The product gets the updater's environment without the updater's own settings: a password given
    // in AUTOUPDATE_FTP_PASSWORD is nothing the product needs to hold.
    QProcessEnvironment environment = g_productEnvironment.value_or(QProcessEnvironment::systemEnvironment());
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("AUTOUPDATE_"))) {
            environment.remove(name);
        }
    }
    QProcess process;
    process.setProgram(program);
    process.setProcessEnvironment(environment);
    // The product inherits the mask for the moment of its start: the install is over by then, and the
    // threads that fetched files have ended.
    if (!g_productCreationMask) {
        return process.startDetached();
    }
    const platform::FileMode own = platform::setCreationMask(*g_productCreationMask);
    const bool started = process.startDetached();
    platform::setCreationMask(own);
    return started;
}

std::unique_ptr<PreparedInstall> InstallStep::prepare()
{
    m_appDir = folderWithSeparator(m_executableFolder);
    auto prepared =
        std::make_unique<PreparedInstall>(installationRoot(), m_appDir + QStringLiteral("Update\\"), m_appDir);
    m_report = prepared->report();
    return prepared;
}

bool InstallStep::InstallUpdate(bool downloadComplete)
{
    const std::unique_ptr<PreparedInstall> prepared = prepare();
    return InstallUpdate(*prepared, downloadComplete);
}

bool InstallStep::InstallUpdate(PreparedInstall& prepared, bool downloadComplete)
{
    m_rolledBack = false;
    m_appDir = folderWithSeparator(m_executableFolder);

    // The update goes in as a whole or not at all: a file that fails undoes every other one, so the
    // product is never started on a mix of two releases. Every change goes through the one handle of
    // the installation folder.
    const QByteArray root = installationRoot();
    const platform::Folder* installation = prepared.installation();
    InstallTransaction* transaction = prepared.transaction();
    const bool installed = prepared.ready() && prepared.moveIn();
    m_report = prepared.report();

    // Versions are recorded within the transaction, once and only for a whole update: after a failure
    // the next check still sees the old version and offers the update again, and a kill before the
    // commit takes the versions back with the files.
    const bool recorded = installed && downloadComplete;
    if (installed) {
        recordAndCommit(*installation, *transaction, recorded);
    } else {
        m_rolledBack = prepared.abandon();
        if (m_hooks.prompts != nullptr) {
            m_hooks.prompts->message(QStringLiteral("复制文件失败，请重新打开升级工具！"));
        }
    }
    // An undo that could not finish leaves a mix of two releases, which the next start settles from
    // the journal; the product is not started on it.
    const bool whole = installed || m_rolledBack;
    logOutcome(m_report, installed, recorded, m_rolledBack);

    if (whole && installation != nullptr) {
        try {
            startProduct(*installation);
        } catch (const std::exception&) {
            // A product that cannot be started is not reported, as before.
        }
    }
    if (installation != nullptr) {
        emptyStaging(*installation, root);
    }
    if (m_hooks.requestQuit) {
        m_hooks.requestQuit();
    }
    return recorded;
}

QByteArray InstallStep::installationRoot() const
{
    QByteArray root = QFile::encodeName(resolveLocalPath(m_appDir));
    while (root.size() > 1 && root.endsWith('/')) {
        root.chop(1);
    }
    return root;
}

void InstallStep::recordAndCommit(const platform::Folder& installation, InstallTransaction& transaction,
                                  bool recordVersions)
{
    const QString settingsPath = m_appDir + QStringLiteral("davazire.inf");
    try {
        if (recordVersions) {
            const IniFile offered(m_appDir + QStringLiteral("Version.ini"));
            const std::int32_t clientVersion = offered.readInteger("qmdatacont", "client_version", 1);
            const std::int32_t databaseVersion = offered.readInteger("qmdatacont", "database_version", 1);
            IniFile settings(settingsPath);
            transaction.keep(transaction.relativeOf(QFile::encodeName(resolveLocalPath(settingsPath))));
            settings.writeInteger("qmdatacont", "client_version", clientVersion);
            settings.writeInteger("qmdatacont", "database_version", databaseVersion);
            qCInfo(lcInstall) << "recorded client_version" << clientVersion << "database_version" << databaseVersion;
        }
        transaction.commit();
    } catch (const FileWriteFailure& failure) {
        // The settings file cannot take the versions: the update is undone, the old product is
        // started as before, and the failure goes to the caller with the staging tree left.
        m_rolledBack = transaction.rollback();
        qCWarning(lcInstall).noquote() << "the update was undone:" << failure.logged();
        if (m_rolledBack) {
            startProduct(installation);
        }
        throw;
    }
    transaction.finish();
}

void InstallStep::emptyStaging(const platform::Folder& installation, const QByteArray& root) const
{
    const QByteArray staging = QFile::encodeName(resolveLocalPath(m_appDir + QStringLiteral("Update")));
    if (staging.startsWith(QByteArray(root + '/'))) {
        DeleteFolderFiles(installation, staging.mid(root.size() + 1));
    }
}

std::optional<QByteArray> InstallStep::programName(const platform::Folder& installation, const QString& sysName,
                                                   QString* refusal)
{
    // Sys_name comes from a file that the product's user may write: it names a file below the
    // installation, or nothing is started. An absolute path, a drive, a ".." part or a link on the way
    // could otherwise make the updater start (and mark executable) any program of the machine.
    QString name = sysName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool drive = name.size() >= 2 && name.at(1) == QLatin1Char(':');
    if (name.startsWith(QLatin1Char('/')) || drive || !platform::Folder::isBeneath(QFile::encodeName(name))) {
        *refusal = QStringLiteral("Sys_name %1 is not the name of a file in the installation").arg(sysName);
        return std::nullopt;
    }
    if (isUpdatersOwnFile(name)) {
        *refusal = QStringLiteral("Sys_name %1 names one of the updater's own files").arg(sysName);
        return std::nullopt;
    }
    const QByteArray program = QFile::encodeName(resolveLocalPath(m_appDir + name));
    const QByteArray prefix = installation.path() + '/';
    const QByteArray relative = program.startsWith(prefix) ? program.mid(prefix.size()) : QByteArray();
    if (!platform::Folder::isBeneath(relative)) {
        *refusal = QStringLiteral("Sys_name %1 is not the name of a file in the installation").arg(sysName);
        return std::nullopt;
    }
    const platform::EntryInfo entry = installation.entry(relative);
    if (entry.exists() && entry.kind != platform::EntryInfo::Kind::File) {
        *refusal = QStringLiteral("Sys_name %1: %2 is not a regular file (links are never followed)")
                       .arg(sysName, installation.textOf(relative));
        return std::nullopt;
    }
    return relative;
}

void InstallStep::startProduct(const platform::Folder& installation)
{
    // Read after the install: a staged Davazire.inf has replaced the local one by now.
    const QString sysName =
        decodeGbk(IniFile(m_appDir + QStringLiteral("davazire.inf")).readString("System_usestring", "Sys_name", ""));
    QString program = m_appDir;
    if (!sysName.isEmpty()) {
        QString refusal;
        std::optional<QByteArray> name;
        try {
            name = programName(installation, sysName, &refusal);
        } catch (const platform::PathFailure& failure) {
            refusal = QStringLiteral("Sys_name %1: %2").arg(sysName, failure.text());
        }
        if (!name) {
            qCWarning(lcInstall).noquote() << "the product is not started:" << refusal;
            return;
        }
        program = installation.textOf(*name);
        // An update of the product's own program arrives with the bits of a downloaded file; without
        // this it could not be started, now or later.
        static_cast<void>(makeExecutable(installation, *name));
    }
    if (m_hooks.launch) {
        // An empty Sys_name leaves the folder itself, which fails to start without a word.
        static_cast<void>(m_hooks.startProgram ? m_hooks.startProgram(program) : startDetached(program));
    }
}

} // namespace au
