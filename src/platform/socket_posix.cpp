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
    // Bounded, so that a peer that never stops sending cannot keep the caller here: it is asked again.
    for (int reads = 0; reads < 64;) {
        const ssize_t got = ::recv(socket.get(), dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (got > 0) {
            ++reads;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
}

} // namespace au::platform
