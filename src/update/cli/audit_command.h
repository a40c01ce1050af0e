#pragma once

#include "update/deployment/deployment_settings.h"

#include <QString>
#include <QTextStream>

namespace au {

class Updater;

// Exit statuses of --verify and --repair beside those of the other options.
inline constexpr int kExitFilesDiffer = 3;

// --verify: checks every file of the release the installation keeps against the installation, offline.
// The kept release's signature is checked first, with the deployment's public key. Prints
// "modified: <path>" and "missing: <path>" for each file that differs ("ok: <path>" for the others when
// verbose) and a summary line. Returns 0 when every file matches, kExitFilesDiffer when some differ, 1
// when the installation cannot be verified (no kept release, a signature that does not verify).
[[nodiscard]] int runVerify(const QString& appDir, const DeploymentSettings& deployment, bool verbose, QTextStream& out,
                            QTextStream& err);

// --verify --adopt after a check that passed: the server's release becomes the installed one when the
// installation holds every file of it as signed. Prints "adopt: <n> file(s) of software version <v>
// kept as installed" and returns 0; or the files that differ ("modified:", "missing:"), "adopt: nothing
// adopted" and kExitFilesDiffer; or 1 with the reason.
[[nodiscard]] int runAdopt(Updater& updater, QTextStream& out, QTextStream& err);

// --repair after a check that passed: prints what it found and what it did; the exit status.
[[nodiscard]] int runRepair(Updater& updater, QTextStream& out, QTextStream& err);

} // namespace au
