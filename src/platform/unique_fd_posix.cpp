#include "platform/unique_fd.h"

#include <system_error>
#include <unistd.h>

#include <cerrno>

namespace au::platform {

QString errnoText(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

QString errnoText()
{
    return errnoText(errno);
}

void UniqueFd::reset(int fd) noexcept
{
    if (m_fd >= 0) {
        // A descriptor is released by close() even when it reports an error (Linux), so it is never
        // tried again.
        static_cast<void>(::close(m_fd));
    }
    m_fd = fd;
}

int UniqueFd::close() noexcept
{
    if (m_fd < 0) {
        return 0;
    }
    const int result = ::close(std::exchange(m_fd, -1));
    return result == 0 ? 0 : errno;
}

int writeAll(int fd, QByteArrayView bytes) noexcept
{
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + written, static_cast<std::size_t>(bytes.size() - written));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += put;
    }
    return 0;
}

} // namespace au::platform
