#include "delta/mapped_file.h"

#include "delta/patch_failure.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace au::delta {

using platform::errnoText;
using platform::UniqueFd;

namespace {

[[noreturn]] void refuse(const QByteArray& path, const char* what, int error)
{
    throw PatchFailure(
        PatchProblem::Unreadable,
        QStringLiteral("Cannot %1 %2: %3").arg(QString::fromUtf8(what), QFile::decodeName(path), errnoText(error)));
}

// madvise wants whole pages: the range shrinks to the pages it covers completely, except at the end
// of the mapping, whose last page may be partly past the file.
void releaseRange(void* mapping, std::size_t mappingSize, std::size_t offset, std::size_t length) noexcept
{
    if (mapping == nullptr || offset >= mappingSize) {
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = std::min(mappingSize, offset + length);
    const std::size_t first = (offset + page - 1) / page * page;
    const std::size_t last = end == mappingSize ? (end + page - 1) / page * page : end / page * page;
    if (first < last) {
        ::madvise(static_cast<char*>(mapping) + first, last - first, MADV_DONTNEED);
    }
}

} // namespace

void Unmap::operator()(void* address) const noexcept
{
    ::munmap(address, size);
}

MappedFile::MappedFile(const QByteArray& path)
{
    // Closed once the mapping exists or the constructor gives up; the mapping keeps the file's pages
    // reachable without it.
    const UniqueFd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        refuse(path, "open", errno);
    }
    map(fd.get(), path);
}

MappedFile::MappedFile(int fd, const QByteArray& path)
{
    map(fd, path);
}

void MappedFile::map(int fd, const QByteArray& path)
{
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

void MappedFile::releasePages(std::size_t offset, std::size_t length) const noexcept
{
    releaseRange(m_mapping.get(), m_mapping.get_deleter().size, offset, length);
}

MappedResultFile::MappedResultFile(const QByteArray& path, std::size_t capacity)
    : m_file(path, UniqueFd(::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)))
{
    if (!m_file.valid()) {
        // Nothing was created, and a file of that name that is there is not ours to remove.
        const int error = errno;
        m_file.commit();
        refuse(path, "write", error);
    }
    map(capacity);
}

MappedResultFile::MappedResultFile(TemporaryFile file, std::size_t capacity)
    : m_file(std::move(file))
{
    map(capacity);
}

void MappedResultFile::map(std::size_t capacity)
{
    if (capacity == 0) {
        return;
    }
    // posix_fallocate returns its error instead of setting errno.
    int error = ::posix_fallocate(m_file.fd(), 0, static_cast<off_t>(capacity));
    void* address = MAP_FAILED;
    if (error == 0) {
        address = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, m_file.fd(), 0);
        error = address == MAP_FAILED ? errno : 0;
    }
    if (error != 0) {
        refuse(m_file.path(), "write", error);
    }
    m_mapping = std::unique_ptr<void, Unmap>(address, Unmap{capacity});
}

void MappedResultFile::releasePages(std::size_t offset, std::size_t length) const noexcept
{
    releaseRange(m_mapping.get(), capacity(), offset, length);
}

void MappedResultFile::finish(std::size_t size)
{
    m_mapping.reset();
    int error = ::ftruncate(m_file.fd(), static_cast<off_t>(size)) == 0 ? 0 : errno;
    const int closeError = m_file.close();
    if (error == 0) {
        error = closeError;
    }
    if (error != 0) {
        const QByteArray path = m_file.path();
        m_file.discard();
        refuse(path, "write", error);
    }
    m_file.commit();
}

} // namespace au::delta
