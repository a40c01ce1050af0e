#pragma once

#include <QLoggingCategory>

namespace au {

// The install step: the files installed or refused, and the versions recorded.
Q_DECLARE_LOGGING_CATEGORY(lcInstall)

} // namespace au
