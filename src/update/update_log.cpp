#include "update/update_log.h"

Q_LOGGING_CATEGORY(lcUpdate, "autoupdate.update")
