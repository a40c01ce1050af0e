#include "delta/mapped_file.h"

#include "delta/patch_failure.h"

#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace au::delta {

namespace {

// Closes the descriptor once the mapping exists or the constructor gives up; the mapping keeps the
// file's pages reachable without it.
class OpenFile {
public:
    explicit OpenFile(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~OpenFile() { ::close(m_fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

private:
    int m_fd;
};

[[noreturn]] void refuse(const QByteArray& path, const char* what, int error)
{
    throw PatchFailure(PatchProblem::Unreadable, QStringLiteral("Cannot %1 %2: %3")
                                                     .arg(QString::fromUtf8(what), QFile::decodeName(path),
                                                          QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

void Unmap::operator()(void* address) const noexcept
{
    ::munmap(address, size);
}

MappedFile::MappedFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        refuse(path, "open", errno);
    }
    const OpenFile open(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        refuse(path, "read", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        refuse(path, "map", EINVAL);
    }
    if (status.st_size == 0) {
        return; // nothing to map; an empty base is a valid reference
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        refuse(path, "map", errno);
    }
    m_mapping = std::unique_ptr<void, Unmap>(address, Unmap{size});
}

QByteArrayView MappedFile::bytes() const noexcept
{
    if (!m_mapping) {
        return {};
    }
    return {static_cast<const char*>(m_mapping.get()), static_cast<qsizetype>(m_mapping.get_deleter().size)};
}

} // namespace au::delta
