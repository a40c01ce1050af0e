#pragma once

#include <QLoggingCategory>

namespace au {

// The database: connections, the data version read, each update script with its result.
Q_DECLARE_LOGGING_CATEGORY(lcDb)

} // namespace au
