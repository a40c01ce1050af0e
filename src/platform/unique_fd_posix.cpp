/*
 * Wraps system calls on file descriptors, retries reads, writes and copies that a signal
 * interrupted, and hands failures back as errno values or as -1 with errno set. errnoText and
 * errnoMessage turn such a value into words. writeAll and copyFromStart ask for no flush, and
 * startWriteBack merely begins one, so data counts as stored only after one of the flush functions
 * has succeeded.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace au::platform {

QString errnoText(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

// Another library call may change errno, so this has to come right after the call that failed.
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

// A text outside the table is passed on untranslated, so an unlisted error still gives its reason.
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

// fd must not be the descriptor already held: it would be closed here and then kept.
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
    // The member becomes -1 before the call, so the destructor cannot close the same number again
    // after a failure, when another thread may already have been given it.
    const int result = ::close(std::exchange(m_fd, -1));
    return result == 0 ? 0 : errno;
}

namespace {

// Before 5.8, syncfs answered 0 whatever the write-back met.
bool syncfsReportsErrors() noexcept
{
    // Worked out once per process, on the first call. Release "5.10.0" gives 5 and 10 and passes,
    // "5.4.0" does not, and "6.1.0" passes by its major number alone. A release that cannot be
    // read counts as too old.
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

// A count below size is handed on as it is, so a caller that needs the whole range asks again with
// offset moved on by that count.
std::int64_t readAt(int fd, char* buffer, std::int64_t size, std::int64_t offset) noexcept
{
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, static_cast<std::size_t>(size), static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

std::int64_t readSome(int fd, char* buffer, std::int64_t size) noexcept
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int copyFromStart(int source, int destination) noexcept
{
    if (::lseek(source, 0, SEEK_SET) != 0) {
        return errno;
    }
    // Where the kernel cannot copy at all, the plain loop continues at the same offsets.
    constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
    bool kernelCopy = true;
    while (kernelCopy) {
        // With null offsets the kernel uses and advances the positions of both descriptors. That
        // is why a later fallback needs no seek and repeats or skips nothing.
        const ssize_t copied = ::copy_file_range(source, nullptr, destination, nullptr, kCopyChunk, 0);
        if (copied == 0) {
            return 0;
        }
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            // These four errors mean that this pair of files or this kernel does not support the
            // call, so the buffer loop takes over. Others, such as a full disk, would meet the
            // loop as well and end the copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return errno;
            }
            kernelCopy = false;
        }
    }
    std::array<char, std::size_t{64} * 1024> buffer{};
    for (;;) {
        const std::int64_t got = readSome(source, buffer.data(), buffer.size());
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            return errno;
        }
        if (const int error = writeAll(destination, QByteArrayView(buffer.data(), got)); error != 0) {
            return error;
        }
    }
}

std::int64_t seekToEnd(int fd) noexcept
{
    return ::lseek(fd, 0, SEEK_END);
}

int truncateTo(int fd, std::int64_t size) noexcept
{
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

// A file shorter than size also grows to it.
int reserveSpace(int fd, std::int64_t size) noexcept
{
    // posix_fallocate returns its error instead of setting errno.
    return ::posix_fallocate(fd, 0, static_cast<off_t>(size));
}

int flushFile(int fd) noexcept
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int flushFileData(int fd) noexcept
{
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

void startWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept
{
    static_cast<void>(::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE));
}

// On an older kernel the first test fails and syncfs is not called at all, as its answer would
// prove nothing.
bool flushFileSystemOf(int fd) noexcept
{
    return syncfsReportsErrors() && ::syncfs(fd) == 0;
}

int writeAll(int fd, QByteArrayView bytes) noexcept
{
    for (qsizetype written = 0; written < bytes.size();) {
        // If 4 of 10 bytes are taken, the next round offers the remaining 6 from offset 4. Empty
        // input makes no call and answers 0.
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
