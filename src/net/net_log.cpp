#include "net/net_log.h"

Q_LOGGING_CATEGORY(lcFtp, "autoupdate.ftp")
