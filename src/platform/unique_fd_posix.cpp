#include "platform/unique_fd.h"

#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace au::platform {

QString errnoText(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

QString errnoText()
{
    return errnoText(errno);
}

// The system's texts of the errors a site meets and can act on, as the C library words them; the
// translation is looked up by the system's own text.
constexpr const char* kSystemTexts[] = {
    QT_TRANSLATE_NOOP("system", "No space left on device"),
    QT_TRANSLATE_NOOP("system", "Disk quota exceeded"),
    QT_TRANSLATE_NOOP("system", "Permission denied"),
    QT_TRANSLATE_NOOP("system", "Operation not permitted"),
    QT_TRANSLATE_NOOP("system", "Read-only file system"),
    QT_TRANSLATE_NOOP("system", "No such file or directory"),
    QT_TRANSLATE_NOOP("system", "File exists"),
    QT_TRANSLATE_NOOP("system", "Input/output error"),
    QT_TRANSLATE_NOOP("system", "Not a directory"),
    QT_TRANSLATE_NOOP("system", "Is a directory"),
    QT_TRANSLATE_NOOP("system", "Text file busy"),
    QT_TRANSLATE_NOOP("system", "Device or resource busy"),
    QT_TRANSLATE_NOOP("system", "Too many open files"),
    QT_TRANSLATE_NOOP("system", "Directory not empty"),
    QT_TRANSLATE_NOOP("system", "File name too long"),
};

Message errnoMessage(int error)
{
    const std::string text = std::generic_category().message(error);
    for (const char* known : kSystemTexts) {
        if (text == known) {
            return Message::translated("system", known);
        }
    }
    return Message::plain(QString::fromStdString(text));
}

int flushFile(int fd) noexcept
{
    return ::fsync(fd) == 0 ? 0 : errno;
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

namespace {

// Before 5.8, syncfs answered 0 whatever the write-back met.
bool syncfsReportsErrors() noexcept
{
    static const bool reports = [] {
        utsname name{};
        int major = 0;
        int minor = 0;
        return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

} // namespace

std::int64_t readAt(int fd, char* buffer, std::int64_t size, std::int64_t offset) noexcept
{
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, static_cast<std::size_t>(size), static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool flushFileSystemOf(int fd) noexcept
{
    return syncfsReportsErrors() && ::syncfs(fd) == 0;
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
