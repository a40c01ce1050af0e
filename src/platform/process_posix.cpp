#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <signal.h>

namespace au::platform {

long currentProcessId()
{
    return static_cast<long>(::getpid());
}

bool processExists(long id)
{
    // EPERM: it runs, as somebody this process may not signal.
    return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM);
}

} // namespace au::platform
