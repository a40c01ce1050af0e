#include "update/update_log.h"

namespace au {

Q_LOGGING_CATEGORY(lcUpdate, "autoupdate.update")

} // namespace au
