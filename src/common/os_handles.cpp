#include "common/errno_text.h"
#include "common/temporary_file.h"
#include "common/unique_fd.h"

#include <QRandomGenerator>

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <cerrno>

namespace au {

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

TemporaryFile::TemporaryFile(QByteArray path, UniqueFd fd) noexcept
    : m_path(std::move(path))
    , m_fd(std::move(fd))
{
}

TemporaryFile::~TemporaryFile()
{
    discard();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
    , m_fd(std::move(other.m_fd))
    , m_committed(std::exchange(other.m_committed, false))
{
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        discard();
        m_path = std::exchange(other.m_path, {});
        m_fd = std::move(other.m_fd);
        m_committed = std::exchange(other.m_committed, false);
    }
    return *this;
}

TemporaryFile TemporaryFile::createBeside(const QByteArray& target, unsigned int mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray path = target + ".au-" + QByteArray::number(QRandomGenerator::system()->generate(), 36);
        UniqueFd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.valid()) {
            return {std::move(path), std::move(fd)};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return {};
}

void TemporaryFile::discard() noexcept
{
    m_fd.reset();
    if (!m_committed && !m_path.isEmpty()) {
        const int saved = errno; // a caller may be about to report the errno of what went wrong
        static_cast<void>(::unlink(m_path.constData()));
        errno = saved;
    }
    m_path.clear();
    m_committed = false;
}

} // namespace au
