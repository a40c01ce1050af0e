/*
 * Judges a relative name by its first part alone, so whatever lies below a folder called Update
 * counts as the updater's too.
 */
#include "settings/own_files.h"

#include <QStringList>

namespace au {

bool isUpdatersOwnFile(const QString& name)
{
    QStringList parts = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    // Without dropping empty and "." parts, ".//Update/x" would be judged by "." instead of
    // "Update".
    parts.removeAll(QString());
    parts.removeAll(QStringLiteral("."));
    if (parts.isEmpty()) {
        return false;
    }
    const QString first = parts.first().toLower();
    for (const char* own : {"autoupdate.ini", "davazire.inf", "version.ini", "updatelog.txt", "update"}) {
        if (first == QLatin1String(own)) {
            return true;
        }
    }
    return first.startsWith(QLatin1String("autoupdate.log")) || first.startsWith(QLatin1String(".autoupdate"));
}

} // namespace au
