#include "platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace au::platform {

UniqueFd holdSocket(std::intptr_t descriptor) noexcept
{
    if (descriptor < 0) {
        return {};
    }
    return UniqueFd(::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0));
}

void endSending(const UniqueFd& socket) noexcept
{
    if (socket.valid()) {
        (void)::shutdown(socket.get(), SHUT_WR);
    }
}

bool dropReceivedUntilClosed(const UniqueFd& socket) noexcept
{
    if (!socket.valid()) {
        return true;
    }
    std::array<char, 4096> dropped{};
    for (;;) {
        const ssize_t got = ::recv(socket.get(), dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

} // namespace au::platform
