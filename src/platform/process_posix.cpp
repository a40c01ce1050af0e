/*
 * Answers questions about processes and sets the creation mask, which all threads share.
 */
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <signal.h>

namespace au::platform {

QByteArray executablePath()
{
    // realpath allocates its result with malloc, hence free as the deleter.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath("/proc/self/exe", nullptr), &std::free);
    return real ? QByteArray(real.get()) : QByteArray();
}

FileMode setCreationMask(FileMode mask)
{
    return FileMode(::umask(static_cast<mode_t>(mask.bits() & 0777U)));
}

long currentProcessId()
{
    return static_cast<long>(::getpid());
}

// Signal 0 is never delivered, only checked; an ID of 0 or below would address process groups
// instead.
bool processExists(long id)
{
    // EPERM: it runs, as somebody this process may not signal.
    return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM);
}

} // namespace au::platform
