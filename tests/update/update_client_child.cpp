// One client of the concurrent-update test: runs the command line `autoupdate --update --no-launch` on
// the installation folder argv[1], as the program does in a folder of its own, and exits with its status.
#include "update/cli/command_line.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: update_client_child <installation folder>\n", stderr);
        return 64;
    }
    const QCoreApplication app(argc, argv);
    QString appDir = QFile::decodeName(argv[1]);
    if (!appDir.endsWith(QLatin1Char('/'))) {
        appDir += QLatin1Char('/');
    }
    QTextStream out(stdout);
    QTextStream err(stderr);
    return au::runCommandLine({QStringLiteral("autoupdate"), QStringLiteral("--update"), QStringLiteral("--no-launch")},
                              appDir, out, err);
}
