#include "update/command_line.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "common/user_prompts.h"
#include "install/install_step.h"
#include "platform/terminal.h"
#include "settings/build_defaults.h"
#include "update/audit_command.h"
#include "update/installation_lock.h"
#include "update/terminal_progress.h"
#include "update/translations.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"

#include <QCoreApplication>

#include <memory>

namespace au {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCheckFailed = 1;
constexpr int kExitIncomplete = 2;
constexpr int kExitUsage = 64;
constexpr int kExitUpdatesAvailable = 100;

// Without a window nobody can answer a question; messages go to the error stream.
class ConsolePrompts final : public UserPrompts {
public:
    explicit ConsolePrompts(QTextStream& err)
        : m_err(err)
    {
    }
    bool confirm(const QString& question) override
    {
        m_err << question << " -> no" << Qt::endl;
        return false;
    }
    void message(const QString& text) override { m_err << text << Qt::endl; }
    void failure(const QString& text) override { m_err << text << Qt::endl; }

private:
    QTextStream& m_err;
};

const QString kVerbose = QStringLiteral("--verbose");

QString usage()
{
    return AU_TR("command line",
                 "Usage: autoupdate [--check | --update [--no-launch] | --verify | --repair | --help | --version]\n"
                 "                  [--verbose]\n"
                 "\n"
                 "Without options the updater opens its window; arguments that do not begin\n"
                 "with \"-\" are ignored.\n"
                 "  --check        check the update server and print what it offers\n"
                 "  --update       check, then download, verify and install every offered file\n"
                 "  --no-launch    with --update: do not start the product afterwards\n"
                 "  --verify       check every installed file against the kept signed release,\n"
                 "                 offline; with --verbose also list the files that match\n"
                 "  --repair       fetch and install again the installed files that differ from\n"
                 "                 the installed release\n"
                 "  --help         show this text\n"
                 "  --version      show the program's version\n"
                 "  --verbose      also write the log's lines (autoupdate.log) to standard error\n"
                 "\n"
                 "Exit status: 0 up to date, updated, verified or repaired, 100 updates available\n"
                 "(--check), 3 files differ (--verify), 2 update or repair incomplete, 1 check\n"
                 "failed, nothing to verify or repair refused, 64 usage error.\n"
                 "\n"
                 "The texts follow the desktop's language (LC_ALL, LC_MESSAGES, LANG) or the setting\n"
                 "language of autoupdate.ini (auto, zh_CN, en); the output's line formats do not change.\n")
        .shown();
}

// A reason on one line, so that a script reading the output finds every row on a line of its own.
QString oneLine(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

void printCheck(const Updater& updater, QTextStream& out)
{
    const FormState& form = updater.form();
    out << "software: " << form.installedSoftwareVersion() << " -> " << form.offeredSoftwareVersion() << '\n';
    out << "data: " << form.installedDataVersion() << " -> " << form.offeredDataVersion() << '\n';
    out << "database: " << (form.databaseReachable() ? "reachable" : "unreachable") << '\n';
    out << "status: " << form.statusText() << '\n';
    for (const DownloadRow& row : form.downloadRows()) {
        out << "file: " << decodeGbk(row.caption) << '\t' << decodeGbk(row.kind) << '\t' << decodeGbk(row.size) << '\t'
            << decodeGbk(row.date) << '\n';
    }
    out.flush();
}

// After the list, when the release has patches, what fetching each file will cost: "patch: <file>\t<patch
// bytes> of <file bytes>" where a patch applies to the installed file, "patch: <file>\tnone" where the
// whole file is fetched.
void printPatches(Updater& updater, QTextStream& out)
{
    const std::vector<std::optional<std::uint64_t>> sizes = updater.patchSizesOfRows();
    const QList<DownloadRow>& rows = updater.form().downloadRows();
    for (qsizetype i = 0; i < rows.size() && static_cast<std::size_t>(i) < sizes.size(); ++i) {
        out << "patch: " << decodeGbk(rows[i].caption) << '\t';
        if (const auto& size = sizes[static_cast<std::size_t>(i)]) {
            out << *size << " of " << decodeGbk(rows[i].size) << '\n';
        } else {
            out << "none\n";
        }
    }
    out.flush();
}

// The options of a command line: the arguments that begin with "-", but for --verbose, which only says
// where the log goes.
QStringList optionsOf(const QStringList& arguments)
{
    QStringList options;
    for (const QString& argument : arguments.mid(1)) {
        if (argument.startsWith(QLatin1Char('-')) && argument != kVerbose) {
            options.append(argument);
        }
    }
    return options;
}

// What the download did, row by row: a failed row says why after its status, a row that completed keeps
// its two fields; then the scripts the update owed and did not run, with why (the versions are not
// recorded, and the next run offers the update again), and the files the install could not place.
void printDownload(const Updater& updater, const InstallStep& installStep, QTextStream& out)
{
    for (const DownloadRow& row : updater.form().downloadRows()) {
        out << "row: " << decodeGbk(row.caption) << '\t' << row.status;
        if (!row.reason.isEmpty()) {
            out << '\t' << oneLine(row.reason);
        }
        out << '\n';
    }
    for (const ScriptNotRun& script : updater.scriptsNotRun()) {
        out << "script: " << decodeGbk(script.name) << '\t' << oneLine(script.reason.shown()) << '\n';
    }
    for (const InstallReport::Problem& problem : installStep.report().problems()) {
        out << "install: " << problem.path << '\t' << texts::rowFailed() << '\t' << oneLine(problem.reason.shown())
            << '\n';
    }
    out << "status: " << updater.form().statusText() << '\n';
    out.flush();
}

// The site's deployment settings; false, with the reason on err, when they are unusable. The site's
// language applies from here on.
bool loadDeployment(UpdaterOptions& options, QTextStream& err, Translations* translations)
{
    try {
        options.deployment = DeploymentSettings::load(options.appDir);
        for (const QByteArray& password : options.deployment.ftpPasswords()) {
            LogFile::addSecret(password);
        }
    } catch (const Failure& failure) {
        qCWarning(lcUpdate).noquote() << "unusable deployment settings:" << failure.logged();
        err << failure.shown() << Qt::endl;
        return false;
    }
    if (translations != nullptr) {
        translations->select(options.deployment.language);
    }
    return true;
}

// The download after a check that found updates; its exit status.
int runDownload(Updater& updater, UserPrompts& prompts, const QString& appDir, bool launch, QTextStream& out,
                QTextStream& err)
{
    InstallStep::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.requestQuit = [] {};
    hooks.launch = launch;
    InstallStep installStep(appDir, hooks);
    updater.setInstallStep(&installStep);

    // A person at a terminal sees the download move; a script or a log gets only the result lines.
    std::unique_ptr<TerminalProgress> progress;
    if (platform::standardErrorIsTerminal()) {
        progress = std::make_unique<TerminalProgress>(updater.form(), err, platform::standardErrorColumns);
    }
    bool complete = false;
    try {
        complete = updater.download();
        progress.reset(); // the line ends before the result lines begin
        if (!updater.lastDownloadFailure().isEmpty()) {
            err << "error: " << updater.lastDownloadFailure() << Qt::endl;
        }
    } catch (const Failure& failure) {
        progress.reset();
        qCWarning(lcUpdate).noquote() << "the download failed:" << failure.logged();
        err << failure.shown() << Qt::endl;
    }
    printDownload(updater, installStep, out);
    return complete ? kExitOk : kExitIncomplete;
}

// The usage text for --help and -h, the program's version for --version.
void printAbout(const QString& option, QTextStream& out)
{
    if (option == QLatin1String("--version")) {
        out << "autoupdate " << build_defaults::kVersion << '\n';
    } else {
        out << usage();
    }
}

} // namespace

bool isCommandLineRequest(const QStringList& arguments)
{
    return !optionsOf(arguments).isEmpty();
}

bool wantsVerboseLog(const QStringList& arguments)
{
    return arguments.mid(1).contains(kVerbose);
}

int runCommandLine(const QStringList& arguments, const QString& appDir, QTextStream& out, QTextStream& err,
                   Translations* translations)
{
    const QStringList options = optionsOf(arguments);
    const bool check = options == QStringList{QStringLiteral("--check")};
    const bool verify = options == QStringList{QStringLiteral("--verify")};
    const bool repair = options == QStringList{QStringLiteral("--repair")};
    const bool update = !options.isEmpty() && options.first() == QLatin1String("--update") &&
                        (options.size() == 1 || (options.size() == 2 && options[1] == QLatin1String("--no-launch")));
    if (options == QStringList{QStringLiteral("--help")} || options == QStringList{QStringLiteral("-h")} ||
        options == QStringList{QStringLiteral("--version")}) {
        printAbout(options.first(), out);
        return kExitOk;
    }
    if (!check && !update && !verify && !repair) {
        err << usage();
        return kExitUsage;
    }

    // One updater at a time in an installation: a second one does nothing and says why.
    const InstallationLock lock(appDir);
    if (!lock.held()) {
        err << "error: " << lock.refusal() << Qt::endl;
        return kExitCheckFailed;
    }

    ConsolePrompts prompts(err);
    UpdaterOptions updaterOptions;
    updaterOptions.appDir = appDir;
    updaterOptions.prompts = &prompts;
    if (!loadDeployment(updaterOptions, err, translations)) {
        return kExitCheckFailed;
    }
    if (verify) {
        return runVerify(appDir, updaterOptions.deployment, wantsVerboseLog(arguments), out, err);
    }

    Updater updater(updaterOptions);
    updater.FormCreate();
    printCheck(updater, out);
    out << "ftp: " << updater.ftpClient().protection() << '\n';
    out << "server: " << (updater.serverInUse().isEmpty() ? QStringLiteral("none") : updater.serverInUse()) << Qt::endl;
    switch (updater.lastCheckOutcome()) {
    case Updater::CheckOutcome::UpToDate:
        return repair ? runRepair(updater, out, err) : kExitOk;
    case Updater::CheckOutcome::UpdatesAvailable:
        break;
    case Updater::CheckOutcome::Declined:
    case Updater::CheckOutcome::Failed:
        err << "error: " << updater.lastCheckFailure() << Qt::endl;
        return kExitCheckFailed;
    }
    if (check) {
        printPatches(updater, out);
        return kExitUpdatesAvailable;
    }
    if (repair) {
        return runRepair(updater, out, err);
    }
    return runDownload(updater, prompts, appDir, options.size() == 1, out, err);
}

} // namespace au
