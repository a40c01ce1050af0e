#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace au {

class Translations;

// The program without a window, for scheduled tasks and scripts:
//   --check                  the update check; prints what it found
//   --update [--no-launch]   the check, then the download and the install step
//   --verify                 every file of the kept installed release against the installation, offline
//   --verify --adopt         the check, then the server's release kept as installed when every file of it
//                            is in place as signed
//   --repair                 the check, then the files that differ fetched and installed again
//   --help, --version
//   --verbose                with any of them, or alone with the window: the log's lines also go to the
//                            standard error stream
//   --quiet                  with any of them: standard output only when something changed or failed
// (--dir <installation> is taken off before, by the program's start.)
// An argument that does not begin with "-" is ignored wherever it stands: a shortcut or a scheduler may
// pass one, and the program then does what it would do without it.
// Exit status: 0 nothing to do or everything installed, verified or repaired, 100 updates available
// (--check), 3 some installed files differ from the kept release (--verify), 2 the update or repair
// is incomplete (a file could not be had, a script did not run, or the install failed), 1 the check
// failed, the settings are unusable, the kept release is missing or does not verify, or a repair was
// refused, 64 a usage error (an option that is not one of the above, or a
// wrong combination).
//
// arguments are the whole command line, the program's own name first. With translations, the site's
// language setting chooses the language of the texts for people once the settings are read.
[[nodiscard]] bool isCommandLineRequest(const QStringList& arguments);
[[nodiscard]] bool wantsVerboseLog(const QStringList& arguments);
[[nodiscard]] int runCommandLine(const QStringList& arguments, const QString& appDir, QTextStream& out,
                                 QTextStream& err, Translations* translations = nullptr);

} // namespace au
