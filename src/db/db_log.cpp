#include "db/db_log.h"

namespace au {

Q_LOGGING_CATEGORY(lcDb, "autoupdate.db")

} // namespace au
