#include "harness/ftp_server.h"
