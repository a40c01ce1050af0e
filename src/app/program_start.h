#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace au {

// Where this run's deployment settings come from: the autoupdate.ini that was found, the AUTOUPDATE_*
// variables that are set, and the defaults built into the program for the rest. Names only: a value
// may be a secret.
[[nodiscard]] QString deploymentSettingsSource(const QString& appDir, const QProcessEnvironment& environment);

// The first lines of every run in the log: the program's version, how it was started (its options;
// arguments that it ignores are only counted) and where its deployment settings come from.
void logProgramStart(const QStringList& arguments, const QString& appDir, const QProcessEnvironment& environment);

} // namespace au
