#include "app/tform1.h"
#include "app/tfrmupload.h"
#include "common/error.h"
#include "update/command_line.h"
#include "update/deployment_settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTextStream>

#include <cstdio>

namespace {

QString applicationFolder()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

// With arguments the program runs without a window, so it needs no display.
int runWithoutWindow(int argc, char* argv[])
{
    const QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return au::runCommandLine(QCoreApplication::arguments(), applicationFolder(), out, err);
}

int runWindow(int argc, char* argv[])
{
    const QApplication app(argc, argv);
    const QString appDir = applicationFolder();

    au::UpdaterOptions options;
    options.appDir = appDir;
    try {
        options.deployment = au::DeploymentSettings::load(appDir);
    } catch (const au::Failure& failure) {
        QMessageBox::critical(nullptr, QStringLiteral("Quelmar软件升级..."), failure.text());
        return 1;
    }

    // The main window runs its create handler, and with it the update check, before it is shown.
    au::TForm1 form1(options);
    au::Tfrmupload frmupload(appDir, &form1.prompts());
    form1.updater().setInstallStep(&frmupload.installStep());
    form1.show();
    return QApplication::exec();
}

bool hasArguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    return au::isCommandLineRequest(arguments);
}

} // namespace

int main(int argc, char* argv[])
{
    return hasArguments(argc, argv) ? runWithoutWindow(argc, argv) : runWindow(argc, argv);
}
