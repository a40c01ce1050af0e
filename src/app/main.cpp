#include "app/app_log.h"
#include "app/program_start.h"
#include "app/tform1.h"
#include "app/tfrmupload.h"
#include "common/error.h"
#include "common/log_file.h"
#include "install/install_step.h"
#include "platform/process.h"
#include "update/cli/command_line.h"
#include "update/deployment/deployment_settings.h"
#include "update/deployment/translations.h"
#include "update/form/ui_texts.h"
#include "update/installation_lock.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QTextStream>
#include <QTranslator>

#include <cstdio>
#include <memory>

namespace {

// How the program was started, once the installation is chosen and the identity settled.
struct Start {
    QStringList arguments; // without --dir and its folder
    QString appDir;        // the installation
    QProcessEnvironment environment;
    au::StartRefusal refusal;
};

// An error before the log and the masked streams exist; nothing secret is known yet.
void printError(const QString& text)
{
    const QByteArray bytes = (QStringLiteral("error: ") + text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void logLanguage(const au::Translations& translations)
{
    qCInfo(au::lcApp).noquote() << "texts for people:" << (translations.translated() ? "Chinese" : "English")
                                << "; Qt's own:" << (translations.qtTranslated() ? "Chinese" : "English");
}

// Qt's own event dispatcher for the threads that run FTP sessions, and without a window for the main
// thread too: GLib's wakes a thread with a system call whenever a socket starts or stops being watched,
// which came to a tenth of all the system calls of a download of two thousand small files. A window
// keeps GLib's on its own thread, where the desktop's input methods and dialogs may rely on it. Set
// before the application exists, since Qt reads it when it makes each thread's dispatcher.
void chooseEventDispatchers(bool window)
{
    qputenv("QT_NO_THREADED_GLIB", "1");
    if (!window) {
        qputenv("QT_NO_GLIB", "1");
    }
}

// With options the program runs without a window, so it needs no display.
int runWithoutWindow(int argc, char* argv[], const Start& start)
{
    chooseEventDispatchers(false);
    const QCoreApplication app(argc, argv);
    // Before anything can fail: every reason is made in the reader's language when it is made. The
    // command line reads the site's language setting itself.
    au::Translations translations;
    const QStringList& arguments = start.arguments;
    const QString& appDir = start.appDir;
    const QProcessEnvironment& environment = start.environment;
    const au::RunTemporaryFolder temporary(appDir);
    const au::LogFile log(appDir, au::wantsVerboseLog(arguments), au::readLogOptions(appDir, environment));
    au::logProgramStart(arguments, appDir, environment);

    // Whatever a reason repeats (a server's reply that echoes the password) is masked on both streams.
    au::MaskedOutput maskedOut(stdout);
    au::MaskedOutput maskedErr(stderr);
    QTextStream out(&maskedOut);
    QTextStream err(&maskedErr);
    const int status = au::runCommandLine(arguments, appDir, out, err, &translations);
    out.flush();
    err.flush();
    qCInfo(au::lcApp) << "the program ends with exit status" << status;
    return status;
}

int runWindow(int argc, char* argv[], const Start& start)
{
    chooseEventDispatchers(true);
    const QApplication app(argc, argv);
    // Before anything can fail: every reason is made in the reader's language when it is made.
    au::Translations translations;
    const QStringList& arguments = start.arguments;
    const QString& appDir = start.appDir;
    const QProcessEnvironment& environment = start.environment;
    if (start.refusal.refused()) {
        QMessageBox::critical(nullptr, QStringLiteral("autoupdate"), start.refusal.text);
        return 1;
    }
    const au::RunTemporaryFolder temporary(appDir);
    const au::LogFile log(appDir, au::wantsVerboseLog(arguments), au::readLogOptions(appDir, environment));
    au::logProgramStart(arguments, appDir, environment);

    au::UpdaterOptions options;
    options.appDir = appDir;
    // Unusable settings do not keep the window from opening: it shows the failure as it shows any
    // failure of its create handler, and nothing reaches a server on a guess.
    QString settingsFailure;
    try {
        options.deployment = au::DeploymentSettings::load(appDir, environment);
        for (const QByteArray& password : options.deployment.ftpPasswords()) {
            au::LogFile::addSecret(password);
        }
    } catch (const au::Failure& failure) {
        settingsFailure = failure.shown();
        qCWarning(au::lcApp).noquote() << "unusable deployment settings:" << failure.logged();
    }
    // The site may fix the language its people read; the settings' own refusal is in the desktop's.
    translations.select(options.deployment.language);
    logLanguage(translations);

    // A second updater in this folder opens its window only to say so: it reaches no server and writes
    // nothing, not even its settings when it closes.
    const au::InstallationLock lock(appDir);
    QString refusedStatus = au::texts::checkFailed();
    if (!lock.held()) {
        settingsFailure = lock.refusal();
        refusedStatus = lock.statusText();
    }

    // The main window runs its create handler, and with it the update check, before it is shown.
    au::TForm1 form1(options, settingsFailure, refusedStatus);
    au::Tfrmupload frmupload(appDir, &form1.prompts());
    form1.updater().setInstallStep(&frmupload.installStep());
    form1.show();
    qCInfo(au::lcApp).noquote() << "the window opens; status line:" << form1.updater().form().statusText();
    const int status = QApplication::exec();
    qCInfo(au::lcApp) << "the program ends with exit status" << status;
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    // The bits of what this program creates are its own choice, whatever it was started with; the
    // product gets the mask the program was given.
    au::InstallStep::setProductCreationMask(au::platform::setCreationMask(au::platform::FileMode(022)));
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    // As the program was started: the product is started with it, and the settings read from it, without
    // what this program sets for itself.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Nothing here may make the application object yet: Qt reads files of the program's folder when it
    // does, and what root may read is decided first. The reasons are in the desktop's language.
    const std::unique_ptr<QTranslator> early = au::Translations::forDesktopBeforeApplication();
    au::Message::setTranslatorBeforeApplication(early.get());
    const QByteArray executable = au::platform::executablePath();
    const int lastSlash = static_cast<int>(executable.lastIndexOf('/'));
    au::InstallationChoice choice =
        au::chooseInstallation(arguments, environment, QFile::decodeName(executable.left(lastSlash + 1)));
    if (!choice.refusal.isEmpty()) {
        printError(choice.refusal);
        return choice.status;
    }
    Start start{std::move(choice.arguments), choice.appDir, environment, {}};
    const bool window = !au::isCommandLineRequest(start.arguments);
    // Before anything opens a file of the installation, the log included.
    start.refusal = au::settleIdentity(executable, start.appDir);
    if (!start.refusal.refused()) {
        start.refusal.text = au::refusedProductName(start.appDir, executable);
    }
    if (start.refusal.refused()) {
        printError(start.refusal.text);
        if (!window || !start.refusal.programSafe || !au::hasDisplay(environment)) {
            return 1;
        }
    } else if (window && !au::hasDisplay(environment)) {
        printError(AU_TR("command line", "There is no display for the window (DISPLAY is not set): use --update "
                                         "for unattended runs, --check to see what the server offers, or --help.")
                       .shown());
        return 1;
    }
    au::Message::setTranslatorBeforeApplication(nullptr);
    au::InstallStep::setProductEnvironment(environment);
    return window ? runWindow(argc, argv, start) : runWithoutWindow(argc, argv, start);
}
