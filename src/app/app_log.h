#pragma once

#include <QLoggingCategory>

namespace au {

// The program's start and end, and what the windows report, in autoupdate.log.
Q_DECLARE_LOGGING_CATEGORY(lcApp)

} // namespace au
