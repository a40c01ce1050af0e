#include "app/app_log.h"

namespace au {

Q_LOGGING_CATEGORY(lcApp, "autoupdate.app")

} // namespace au
