#include "update/cli/command_line.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "common/user_prompts.h"
#include "install/install_step.h"
#include "platform/terminal.h"
#include "settings/build_defaults.h"
#include "update/cli/audit_command.h"
#include "update/cli/resolve_command.h"
#include "update/deployment/translations.h"
#include "update/form/ui_texts.h"
#include "update/installation_lock.h"
#include "update/terminal/terminal_progress.h"
#include "update/update_log.h"
#include "update/updater.h"

#include <QCoreApplication>
#include <QDateTime>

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
    // A failure's reason is printed once, after error:, by whoever ends the command.
    void failure(const QString& /*text*/) override {}

private:
    QTextStream& m_err;
};

const QString kVerbose = QStringLiteral("--verbose");
const QString kQuiet = QStringLiteral("--quiet");
const QString kNow = QStringLiteral("--now");

QString usage()
{
    return AU_TR("command line",
                 "Usage: autoupdate [--dir <installation>]\n"
                 "                  [--check [--now] | --update [--no-launch] [--now] | --verify [--adopt] |\n"
                 "                   --repair | --help | --version] [--quiet] [--verbose]\n"
                 "       autoupdate [--dir <installation>] --resolve-script <script> done|retry\n"
                 "\n"
                 "Without options the updater opens its window; arguments that do not begin\n"
                 "with \"-\" are ignored.\n"
                 "  --dir          the installation folder (also AUTOUPDATE_DIR); without it, the\n"
                 "                 program's own folder\n"
                 "  --check        check the update server and print what it offers\n"
                 "  --update       check, then download, verify and install every offered file\n"
                 "  --no-launch    with --update: do not start the product afterwards\n"
                 "  --now          with --check or --update: take a release whose rollout has not\n"
                 "                 reached this installation's group yet (support taking one site\n"
                 "                 early); a halted rollout stays halted\n"
                 "  --verify       check every installed file against the kept signed release,\n"
                 "                 offline; with --verbose also list the files that match\n"
                 "  --adopt        with --verify: take the server's signed release as the installed\n"
                 "                 one when every file of it is in place as signed\n"
                 "  --repair       fetch and install again the installed files that differ from\n"
                 "                 the installed release\n"
                 "  --resolve-script <script> done|retry\n"
                 "                 release a held update script: done when support finished it by\n"
                 "                 hand, retry when support undid what it did\n"
                 "  --help         show this text\n"
                 "  --version      show the program's version\n"
                 "  --quiet        print only when something changed or failed (for cron)\n"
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
    out << "database: "
        << (!updater.databaseAsked()   ? "not asked"
            : form.databaseReachable() ? "reachable"
                                       : "unreachable")
        << '\n';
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

// When the signed release expires, and from two weeks before that a warning for whoever reads the output
// of a scheduled check: the vendor has to renew it before every site refuses it.
void printExpiry(const Updater& updater, QTextStream& out, QTextStream& err)
{
    const std::optional<verify::ReleaseStatement>& statement = updater.releaseStatement();
    out << "expires: "
        << (statement ? QString::fromLatin1(verify::expiryText(statement->expiresAt)) : QStringLiteral("none"))
        << Qt::endl;
    if (statement && updater.lastCheckOutcome() != Updater::CheckOutcome::Failed) {
        const std::optional<Message> warning = verify::expiryWarning(*statement, QDateTime::currentSecsSinceEpoch());
        if (warning) {
            err << "warning: " << warning->shown() << Qt::endl;
        }
    }
}

// What the rollout of the release means for this installation, when it has phases, is critical or stands
// halted: its group and when the group is offered the release, for support to tell the site.
void printRollout(const Updater& updater, QTextStream& out)
{
    const std::optional<verify::RolloutVerdict>& verdict = updater.rolloutVerdict();
    if (!verdict) {
        return;
    }
    if (verdict->kind == verify::RolloutVerdict::Kind::Halted) {
        out << "rollout: halted on " << verify::expiryText(verdict->haltedAt.value_or(0)) << '\n';
    } else if (verdict->group) {
        out << "rollout: group " << *verdict->group << " of " << verify::kRolloutGroups << ", offered from "
            << verify::expiryText(verdict->offeredAt.value_or(0))
            << (verdict->takenEarly ? ", taken early (--now)" : "") << '\n';
    } else if (verdict->critical) {
        out << "rollout: critical, offered to every group at once\n";
    }
    out.flush();
}

// The options of a command line: the arguments that begin with "-", but for --verbose and --quiet,
// which only say where the log and the output go.
QStringList optionsOf(const QStringList& arguments)
{
    QStringList options;
    for (const QString& argument : arguments.mid(1)) {
        if (argument.startsWith(QLatin1Char('-')) && argument != kVerbose && argument != kQuiet) {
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
    if (!updater.notInstalledReason().isEmpty()) {
        out << "not installed: " << oneLine(updater.notInstalledReason().shown()) << '\n';
    }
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
        err << "error: " << failure.shown() << Qt::endl;
        return false;
    }
    if (translations != nullptr) {
        translations->select(options.deployment.language);
    }
    return true;
}

// The download after a check that found updates; its exit status.
int runDownload(Updater& updater, UserPrompts& prompts, const QString& appDir, bool launch, bool quiet,
                QTextStream& out, QTextStream& err)
{
    InstallStep::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.requestQuit = [] {};
    hooks.launch = launch;
    InstallStep installStep(appDir, hooks);
    updater.setInstallStep(&installStep);

    // A person at a terminal sees the download move; a script or a log gets only the result lines.
    std::unique_ptr<TerminalProgress> progress;
    if (!quiet && platform::standardErrorIsTerminal()) {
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

// What is wrong with a command line that is no request: the first option the program does not know, or
// options that do not go together.
QString usageProblem(const QStringList& options)
{
    const QStringList known{QStringLiteral("--check"),
                            QStringLiteral("--update"),
                            QStringLiteral("--no-launch"),
                            QStringLiteral("--verify"),
                            QStringLiteral("--adopt"),
                            QStringLiteral("--repair"),
                            QStringLiteral("--help"),
                            QStringLiteral("-h"),
                            QStringLiteral("--version"),
                            QStringLiteral("--resolve-script"),
                            kNow};
    for (const QString& option : options) {
        if (!known.contains(option)) {
            return AU_TR("command line", "autoupdate: unknown option %1").arg(option).shown();
        }
    }
    return AU_TR("command line", "autoupdate: these options do not go together: %1")
        .arg(options.join(QLatin1Char(' ')))
        .shown();
}

// The usage text for a command line that is no request, in the site's language when its settings say
// one, after what is wrong with it.
int refuseUsage(const QStringList& options, const QString& appDir, QTextStream& err, Translations* translations)
{
    if (translations != nullptr) {
        try {
            translations->select(DeploymentSettings::load(appDir).language);
        } catch (const Failure&) {
            // Unusable settings are for a request to report; the usage keeps the desktop's language.
        }
    }
    err << usageProblem(options) << "\n\n" << usage();
    return kExitUsage;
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

// How a request ended: its exit status, and whether it changed or found anything a quiet run must show.
struct Outcome {
    int status;
    bool changed;
};

Outcome runRequest(const QStringList& arguments, const QString& appDir, QTextStream& out, QTextStream& err,
                   Translations* translations);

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
    if (!arguments.mid(1).contains(kQuiet)) {
        return runRequest(arguments, appDir, out, err, translations).status;
    }
    // Quiet, as cron wants it: the output of a run that changed nothing and found nothing wrong goes
    // nowhere; errors always reach the error stream.
    QString held;
    QTextStream heldOut(&held);
    const Outcome outcome = runRequest(arguments, appDir, heldOut, err, translations);
    heldOut.flush();
    if (outcome.changed || outcome.status != kExitOk) {
        out << held;
        out.flush();
    }
    return outcome.status;
}

namespace {

// What a command line asks for.
enum class Request { About, Check, Update, UpdateWithoutLaunch, Verify, Adopt, Repair, ResolveScript, Usage };

Request requestOf(const QStringList& options)
{
    const auto is = [&options](std::initializer_list<const char*> names) {
        QStringList wanted;
        for (const char* name : names) {
            wanted.append(QLatin1String(name));
        }
        return options == wanted;
    };
    if (is({"--help"}) || is({"-h"}) || is({"--version"})) {
        return Request::About;
    }
    if (is({"--check"})) {
        return Request::Check;
    }
    if (is({"--update"})) {
        return Request::Update;
    }
    if (is({"--update", "--no-launch"})) {
        return Request::UpdateWithoutLaunch;
    }
    if (is({"--verify"})) {
        return Request::Verify;
    }
    if (is({"--verify", "--adopt"}) || is({"--adopt", "--verify"})) {
        return Request::Adopt;
    }
    if (is({"--resolve-script"})) {
        return Request::ResolveScript;
    }
    return is({"--repair"}) ? Request::Repair : Request::Usage;
}

// What follows a check, as the request says.
Outcome runAfterCheck(Updater& updater, Request request, UserPrompts& prompts, bool quiet, QTextStream& out,
                      QTextStream& err)
{
    const auto repaired = [&updater, &out, &err] {
        const int status = runRepair(updater, out, err);
        return Outcome{status, !updater.damagedFiles().empty()};
    };
    switch (updater.lastCheckOutcome()) {
    case Updater::CheckOutcome::UpToDate:
        if (request == Request::Adopt) {
            return {runAdopt(updater, out, err), true};
        }
        return request == Request::Repair ? repaired() : Outcome{kExitOk, false};
    case Updater::CheckOutcome::UpdatesAvailable:
        break;
    case Updater::CheckOutcome::Declined:
    case Updater::CheckOutcome::Failed:
        err << "error: " << updater.lastCheckFailure() << Qt::endl;
        return {kExitCheckFailed, false};
    }
    switch (request) {
    case Request::Check:
        printPatches(updater, out);
        return {kExitUpdatesAvailable, true};
    case Request::Adopt:
        return {runAdopt(updater, out, err), true};
    case Request::Repair:
        return repaired();
    default:
        break;
    }
    return {runDownload(updater, prompts, updater.options().appDir, request == Request::Update, quiet, out, err), true};
}

Outcome runRequest(const QStringList& arguments, const QString& appDir, QTextStream& out, QTextStream& err,
                   Translations* translations)
{
    const QStringList options = optionsOf(arguments);
    // --now goes with a check or an update alone, wherever it stands.
    QStringList withoutNow = options;
    const bool now = withoutNow.removeAll(kNow) == 1;
    Request request = requestOf(withoutNow);
    if (withoutNow.size() != options.size() && (!now || (request != Request::Check && request != Request::Update &&
                                                         request != Request::UpdateWithoutLaunch))) {
        request = Request::Usage;
    }
    if (request == Request::About) {
        printAbout(options.first(), out);
        return {kExitOk, true};
    }
    if (request == Request::Usage) {
        return {refuseUsage(options, appDir, err, translations), true};
    }

    // One updater at a time in an installation: a second one does nothing and says why.
    const InstallationLock lock(appDir);
    if (!lock.held()) {
        err << "error: " << lock.refusal() << Qt::endl;
        return {kExitCheckFailed, false};
    }

    ConsolePrompts prompts(err);
    UpdaterOptions updaterOptions;
    updaterOptions.appDir = appDir;
    updaterOptions.prompts = &prompts;
    updaterOptions.takeRolloutEarly = now;
    if (!loadDeployment(updaterOptions, err, translations)) {
        return {kExitCheckFailed, false};
    }
    if (request == Request::Verify) {
        return {runVerify(appDir, updaterOptions.deployment, wantsVerboseLog(arguments), out, err), false};
    }
    if (request == Request::ResolveScript) {
        // The script's name and the decision follow the option; neither begins with "-".
        const qsizetype at = arguments.indexOf(QStringLiteral("--resolve-script"));
        return {runResolveScript(appDir, updaterOptions.deployment, arguments.value(at + 1), arguments.value(at + 2),
                                 out, err),
                true};
    }

    Updater updater(updaterOptions);
    updater.FormCreate();
    printCheck(updater, out);
    out << "ftp: " << updater.sourceProtection() << '\n';
    out << "server: " << (updater.serverInUse().isEmpty() ? QStringLiteral("none") : updater.serverInUse()) << '\n';
    printExpiry(updater, out, err);
    printRollout(updater, out);
    return runAfterCheck(updater, request, prompts, arguments.mid(1).contains(kQuiet), out, err);
}

} // namespace

} // namespace au
