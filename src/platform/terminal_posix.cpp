#include "platform/terminal.h"

#include <unistd.h>

namespace au::platform {

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

} // namespace au::platform
