#include "install/install_log.h"

namespace au {

Q_LOGGING_CATEGORY(lcInstall, "autoupdate.install")

} // namespace au
