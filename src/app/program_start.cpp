#include "app/program_start.h"

#include "app/app_log.h"
#include "settings/build_defaults.h"
#include "settings/local_path.h"

namespace au {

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
    const QStringList known{QStringLiteral("--check"),   QStringLiteral("--update"),  QStringLiteral("--no-launch"),
                            QStringLiteral("--help"),    QStringLiteral("-h"),        QStringLiteral("--version"),
                            QStringLiteral("--verbose")};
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
    QString start = QStringLiteral("autoupdate %1 starts in %2").arg(QLatin1String(build_defaults::version), appDir);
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
