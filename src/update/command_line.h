#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace au {

// The program without a window, for scheduled tasks and scripts:
//   --check                  the update check; prints what it found
//   --update [--no-launch]   the check, then the download and the install step
//   --help, --version
// Exit status: 0 nothing to do or everything installed, 100 updates available (--check), 2 the update
// is incomplete (a row or the install failed), 1 the check failed or the settings are unusable, 64 a
// usage error.
[[nodiscard]] bool isCommandLineRequest(const QStringList& arguments);
[[nodiscard]] int runCommandLine(const QStringList& arguments, const QString& appDir, QTextStream& out,
                                 QTextStream& err);

} // namespace au
