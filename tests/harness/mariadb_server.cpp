#include "harness/mariadb_server.h"
