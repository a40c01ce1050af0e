// The site that checks while a release is being published: runs the client's `autoupdate --check` on the
// installation folder argv[1], again and again until the file argv[2] exists (once when it is "-"),
// and appends one line per check to argv[3]: the exit status and everything the check printed.
#include "update/cli/command_line.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

QByteArray oneCheck(const QString& appDir)
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int status =
        au::runCommandLine({QStringLiteral("autoupdate"), QStringLiteral("--check")}, appDir, outStream, errStream);
    outStream.flush();
    errStream.flush();
    QString record = QString::number(status) + QLatin1Char('\t') + out + err;
    record.replace(QLatin1Char('\n'), QLatin1Char('|'));
    return record.toUtf8() + '\n';
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: check_loop_child <installation folder> <stop file or -> <record file>\n", stderr);
        return 64;
    }
    const QCoreApplication app(argc, argv);
    QString appDir = QFile::decodeName(argv[1]);
    if (!appDir.endsWith(QLatin1Char('/'))) {
        appDir += QLatin1Char('/');
    }
    const QString stopFile = QFile::decodeName(argv[2]);
    QFile records(QFile::decodeName(argv[3]));
    if (!records.open(QIODevice::Append | QIODevice::Unbuffered)) {
        return 1;
    }
    do {
        records.write(oneCheck(appDir));
    } while (stopFile != QLatin1String("-") && !QFile::exists(stopFile));
    return 0;
}
