#pragma once

#include <QLoggingCategory>

namespace au {

// The update check's steps, each download row with its outcome and reason.
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

} // namespace au
