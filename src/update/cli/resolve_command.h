#pragma once

#include "update/deployment/deployment_settings.h"

#include <QString>
#include <QTextStream>

namespace au {

// --resolve-script <name> done|retry: how support releases an update script that is held (it stopped
// after part of it committed, so no update runs it again by itself). done: support finished by hand what
// the script did not do; the next update writes its history row without running it. retry: support undid
// what it did; the next update runs it again. The decision is added to the script's record in the
// database, beside the held run, and written to the log. Works under the migration lock, so no update of
// another installation runs the scripts meanwhile. Returns 0 when the script was released, 1 when it
// could not be (no database, no such held script), 64 for a decision that is neither done nor retry.
[[nodiscard]] int runResolveScript(const QString& appDir, const DeploymentSettings& deployment, const QString& name,
                                   const QString& decision, QTextStream& out, QTextStream& err);

} // namespace au
