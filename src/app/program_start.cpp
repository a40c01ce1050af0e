#include "app/program_start.h"

#include "app/app_log.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "platform/folder.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "settings/build_defaults.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"
#include "settings/own_files.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace au {

namespace {

Message listed(const QList<platform::WritableEntry>& entries)
{
    Message list;
    for (const platform::WritableEntry& entry : entries) {
        list += Message::plain(QStringLiteral("  %1 (%2)\n")).arg(entry.path).arg(entry.why);
    }
    return list;
}

// The advice for the case every refusal of root comes down to: an installation of the product's user
// is updated by that user, not by root.
Message runAsTheProductsUser(const QString& folder)
{
    return AU_TR("identity", "To update an installation that the product's user owns, run the job as that user, "
                             "never as root: runuser -u <user> -- autoupdate --dir %1 --update, or User=<user> "
                             "in its systemd unit.")
        .arg(folder);
}

// Why root refuses to run this program at all: whoever could change it has root run their program.
Message programRefusal(const QByteArray& executable, const QList<platform::WritableEntry>& writable,
                       const QString& installation)
{
    Message refusal = AU_TR("identity", "autoupdate runs as root, but other users can change the program %1 or "
                                        "a folder on its way, and so have root run a program of theirs (or the "
                                        "files Qt reads beside it):\n")
                          .arg(QFile::decodeName(executable));
    refusal += listed(writable);
    refusal += AU_TR("identity", "Nothing was done. Install the program where only root can change it (the "
                                 "autoupdate package puts it in /usr/bin) and name the installation with --dir; "
                                 "a folder above the program's own must be root's and written by root alone, or "
                                 "root's with the sticky bit, as /tmp is (chmod +t <folder>). ");
    refusal += runAsTheProductsUser(installation);
    return refusal;
}

// Why root refuses to work over its own installation, with every path that others can change and how
// to make it safe; the advice of tools that run privileged over other users' trees.
Message rootRefusal(const QString& root, const QList<platform::WritableEntry>& writable,
                    const QList<platform::WritableEntry>& parents)
{
    Message refusal;
    if (!writable.isEmpty()) {
        refusal += AU_TR("identity", "autoupdate runs as root over the installation %1, which belongs to root, but "
                                     "other users can change these parts of it:\n")
                       .arg(root);
        refusal += listed(writable);
    }
    if (!parents.isEmpty()) {
        refusal += AU_TR("identity", "autoupdate runs as root over the installation %1, which belongs to root, but "
                                     "other users can change these folders above it, and so move it away and put "
                                     "their own in its place:\n")
                       .arg(root);
        refusal += listed(parents);
    }
    refusal += AU_TR("identity", "Any of them could turn a run by root against this machine, so nothing was done. "
                                 "Either give the whole installation to root and let nobody else write it (chown -R "
                                 "root:root %1 && chmod -R go-w %1, and setfacl -R -b %1 for ACLs), or give it to "
                                 "the product's user. ")
                   .arg(root);
    refusal += runAsTheProductsUser(root);
    if (!parents.isEmpty()) {
        refusal += AU_TR("identity", " A folder above it must be root's and written by root alone (chown root:root "
                                     "<folder> && chmod go-w <folder>), or root's with the sticky bit, as /tmp is "
                                     "(chmod +t <folder>).");
    }
    return refusal;
}

QByteArray withoutTrailingSeparators(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/')) {
        path.chop(1);
    }
    return path;
}

} // namespace

InstallationChoice chooseInstallation(const QStringList& arguments, const QProcessEnvironment& environment,
                                      const QString& executableFolder)
{
    InstallationChoice choice;
    QString folder = environment.value(QStringLiteral("AUTOUPDATE_DIR"));
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (i > 0 && argument == QLatin1String("--dir")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                choice.refusal = AU_TR("command line", "--dir needs the installation folder after it.").shown();
                choice.status = 64;
                return choice;
            }
            folder = arguments[++i];
        } else if (i > 0 && argument.startsWith(QLatin1String("--dir="))) {
            folder = argument.mid(6);
        } else {
            choice.arguments.append(argument);
        }
    }
    if (folder.isEmpty()) {
        choice.appDir = folderWithSeparator(executableFolder);
        return choice;
    }
    const QString absolute = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(folder));
    if (!localFolderExists(absolute)) {
        choice.refusal =
            withCode(reason::kSetting, AU_TR("command line", "The installation folder %1 (--dir or AUTOUPDATE_DIR) "
                                                             "is not a folder.")
                                           .arg(absolute))
                .shown();
        choice.status = 1;
        return choice;
    }
    choice.appDir = folderWithSeparator(absolute);
    return choice;
}

StartRefusal settleIdentity(const QByteArray& executable, const QString& appDir)
{
    if (!platform::runningAsRoot()) {
        return {};
    }
    const QByteArray root = withoutTrailingSeparators(QFile::encodeName(resolveLocalPath(appDir)));
    const QList<platform::WritableEntry> program = platform::writableProgramPath(executable);
    if (!program.isEmpty()) {
        return {withCode(reason::kRoot, programRefusal(executable, program, QFile::decodeName(root))).shown(), false};
    }
    try {
        const platform::Folder installation = platform::Folder::open(root);
        const platform::EntryInfo info = installation.info();
        if (!info.owner.isRoot()) {
            platform::becomeUser(info.owner, info.group);
            return {};
        }
        const QList<platform::WritableEntry> writable = platform::writableByOthers(installation);
        const QList<platform::WritableEntry> parents = platform::writableParents(root);
        if (writable.isEmpty() && parents.isEmpty()) {
            return {};
        }
        return {withCode(reason::kRoot, rootRefusal(QFile::decodeName(root), writable, parents)).shown()};
    } catch (const Failure& failure) {
        return {withCode(reason::kRoot, AU_TR("identity", "autoupdate runs as root and cannot settle its identity "
                                                          "over %1: %2")
                                            .arg(QFile::decodeName(root))
                                            .arg(failure.message()))
                    .shown()};
    }
}

QString refusedProductName(const QString& appDir, const QByteArray& executable)
{
    const QString settings = resolveLocalPath(appDir + QStringLiteral("Davazire.inf"));
    const QString sysName = decodeGbk(IniFile(settings).readString("System_usestring", "Sys_name", "")).trimmed();
    if (sysName.isEmpty()) {
        return {};
    }
    bool updater = isUpdatersOwnFile(sysName);
    if (!updater && !executable.isEmpty()) {
        // The updater itself under any name, a second hard link included.
        try {
            const QByteArray program = QFile::encodeName(resolveLocalPath(appDir + sysName));
            const qsizetype cut = program.lastIndexOf('/');
            const qsizetype exeCut = executable.lastIndexOf('/');
            if (cut > 0 && exeCut > 0) {
                const platform::EntryInfo named = platform::Folder::open(program.left(cut)).entry(program.mid(cut + 1));
                const platform::EntryInfo self =
                    platform::Folder::open(executable.left(exeCut)).entry(executable.mid(exeCut + 1));
                updater = named.sameEntry(self);
            }
        } catch (const platform::PathFailure&) {
        }
    }
    if (!updater) {
        return {};
    }
    return withCode(reason::kSetting,
                    AU_TR("identity", "Sys_name=%1 in %2 names the updater or one of its own files (its settings, "
                                      "log, lock, state or staging folder), which must never be started as the "
                                      "product; nothing was done. Set Sys_name to the file name of the product's "
                                      "main program.")
                        .arg(sysName, settings))
        .shown();
}

bool hasDisplay(const QProcessEnvironment& environment)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!environment.value(QString::fromLatin1(name)).isEmpty()) {
            return true;
        }
    }
    return false;
}

namespace {

const QByteArray kTemporaryFolder = QByteArrayLiteral(".autoupdate-tmp");

// Removes name below root and everything in it; links are removed as links.
void removeTree(const platform::Folder& root, const QByteArray& name)
{
    try {
        for (const platform::FolderEntry& entry : root.entries(name)) {
            const QByteArray child = name + '/' + entry.name;
            if (entry.kind == platform::EntryInfo::Kind::Folder) {
                removeTree(root, child);
            } else {
                static_cast<void>(root.remove(child));
            }
        }
    } catch (const platform::PathFailure&) {
    }
    static_cast<void>(root.removeFolder(name));
}

} // namespace

RunTemporaryFolder::RunTemporaryFolder(const QString& appDir)
    : m_root(QFile::encodeName(resolveLocalPath(appDir)))
{
    while (m_root.size() > 1 && m_root.endsWith('/')) {
        m_root.chop(1);
    }
    try {
        const platform::Folder installation = platform::Folder::open(m_root);
        static_cast<void>(installation.makeFolder(kTemporaryFolder, platform::FileMode(0700)));
        if (installation.entry(kTemporaryFolder).kind != platform::EntryInfo::Kind::Folder) {
            return;
        }
        for (const platform::FolderEntry& entry : installation.entries(kTemporaryFolder)) {
            bool isNumber = false;
            const long id = entry.name.toLong(&isNumber);
            if (!isNumber || !platform::processExists(id)) {
                const QByteArray name = kTemporaryFolder + '/' + entry.name;
                if (entry.kind == platform::EntryInfo::Kind::Folder) {
                    removeTree(installation, name);
                } else {
                    static_cast<void>(installation.remove(name));
                }
            }
        }
        const QByteArray name = kTemporaryFolder + '/' + QByteArray::number(platform::currentProcessId());
        if (installation.makeFolder(name, platform::FileMode(0700)) ||
            installation.entry(name).kind == platform::EntryInfo::Kind::Folder) {
            m_name = name;
            qputenv("TMPDIR", installation.pathOf(name));
        }
    } catch (const platform::PathFailure&) {
        // Without it the run uses the system's temporary folder, as before.
    }
}

RunTemporaryFolder::~RunTemporaryFolder()
{
    if (m_name.isEmpty()) {
        return;
    }
    try {
        const platform::Folder installation = platform::Folder::open(m_root);
        removeTree(installation, m_name);
        static_cast<void>(installation.removeFolder(kTemporaryFolder));
    } catch (const platform::PathFailure&) {
    }
}

MaskedOutput::MaskedOutput(std::FILE* stream)
    : m_stream(stream)
{
    static_cast<void>(open(QIODevice::WriteOnly | QIODevice::Unbuffered));
}

MaskedOutput::~MaskedOutput()
{
    emitLines(true);
}

qint64 MaskedOutput::readData(char* /*data*/, qint64 /*maxSize*/)
{
    return -1;
}

qint64 MaskedOutput::writeData(const char* data, qint64 size)
{
    m_pending.append(data, size);
    emitLines(false);
    return size;
}

void MaskedOutput::emitLines(bool all)
{
    // A progress line ends in a carriage return and is redrawn in place: it is shown as it comes too.
    const qsizetype lineEnd = std::max(m_pending.lastIndexOf('\n'), m_pending.lastIndexOf('\r'));
    const qsizetype end = all ? m_pending.size() : lineEnd + 1;
    if (end <= 0) {
        return;
    }
    const QByteArray text = LogFile::masked(QString::fromUtf8(m_pending.left(end))).toUtf8();
    m_pending.remove(0, end);
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), m_stream);
    std::fflush(m_stream);
}

QString deploymentSettingsSource(const QString& appDir, const QProcessEnvironment& environment)
{
    const QString file = resolveLocalPath(appDir + QStringLiteral("autoupdate.ini"));
    QString source = localFileExists(file) ? file : QStringLiteral("no autoupdate.ini in ") + appDir;

    QStringList variables;
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("AUTOUPDATE_"))) {
            variables.append(name);
        }
    }
    variables.sort();
    source += variables.isEmpty() ? QStringLiteral(", no AUTOUPDATE_* variables")
                                  : QStringLiteral(", variables ") + variables.join(QStringLiteral(", "));
    return source + QStringLiteral(", built-in defaults for the rest");
}

void logProgramStart(const QStringList& arguments, const QString& appDir, const QProcessEnvironment& environment)
{
    // Only the options the program knows are written out: anything else someone typed could be anything.
    const QStringList known{QStringLiteral("--check"),   QStringLiteral("--update"), QStringLiteral("--no-launch"),
                            QStringLiteral("--verify"),  QStringLiteral("--adopt"),  QStringLiteral("--repair"),
                            QStringLiteral("--help"),    QStringLiteral("-h"),       QStringLiteral("--version"),
                            QStringLiteral("--verbose"), QStringLiteral("--quiet")};
    QStringList options;
    qsizetype unknown = 0;
    qsizetype ignored = 0;
    for (const QString& argument : arguments.mid(1)) {
        if (known.contains(argument)) {
            options.append(argument);
        } else if (argument.startsWith(QLatin1Char('-'))) {
            ++unknown;
        } else {
            ++ignored;
        }
    }
    QString start = QStringLiteral("autoupdate %1 starts in %2").arg(QLatin1String(build_defaults::kVersion), appDir);
    start += options.isEmpty() ? QStringLiteral(", no options")
                               : QStringLiteral(", options ") + options.join(QLatin1Char(' '));
    if (unknown > 0) {
        start += QStringLiteral(", %1 unknown option(s)").arg(unknown);
    }
    if (ignored > 0) {
        start += QStringLiteral(", %1 other argument(s) ignored").arg(ignored);
    }
    qCInfo(lcApp).noquote() << start;
    qCInfo(lcApp).noquote() << "deployment settings:" << deploymentSettingsSource(appDir, environment);
}

} // namespace au
