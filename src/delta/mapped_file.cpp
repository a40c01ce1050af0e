#include "delta/mapped_file.h"

#include "delta/patch_failure.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <cerrno>

namespace au::delta {

using platform::errnoText;
using platform::Mapping;
using platform::OpenMode;
using platform::UniqueFd;

namespace {

[[noreturn]] void refuse(const QByteArray& path, const char* what, int error)
{
    throw PatchFailure(
        PatchProblem::Unreadable,
        QStringLiteral("Cannot %1 %2: %3").arg(QString::fromUtf8(what), QFile::decodeName(path), errnoText(error)));
}

} // namespace

MappedFile::MappedFile(const QByteArray& path)
{
    // Closed once the mapping exists or the constructor gives up; the mapping keeps the file's pages
    // reachable without it.
    const UniqueFd fd = platform::openPath(path, OpenMode::Read);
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
    const platform::EntryInfo status = platform::infoOf(fd);
    if (!status.exists()) {
        refuse(path, "read", errno);
    }
    if (status.kind != platform::EntryInfo::Kind::File) {
        refuse(path, "map", EINVAL);
    }
    if (status.size == 0) {
        return; // nothing to map; an empty base is a valid reference
    }
    int error = 0;
    m_mapping = Mapping(fd, static_cast<std::size_t>(status.size), Mapping::Access::Read, error);
    if (error != 0) {
        refuse(path, "map", error);
    }
}

QByteArrayView MappedFile::bytes() const noexcept
{
    if (!m_mapping.valid()) {
        return {};
    }
    return {m_mapping.data(), static_cast<qsizetype>(m_mapping.size())};
}

void MappedFile::releasePages(std::size_t offset, std::size_t length) const noexcept
{
    m_mapping.releasePages(offset, length);
}

MappedResultFile::MappedResultFile(const QByteArray& path, std::size_t capacity)
    : m_file(path, platform::openPath(path, OpenMode::ReadWrite | OpenMode::Create | OpenMode::Truncate))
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
    int error = platform::reserveSpace(m_file.fd(), static_cast<std::int64_t>(capacity));
    if (error == 0) {
        m_mapping = Mapping(m_file.fd(), capacity, Mapping::Access::ReadWrite, error);
    }
    if (error != 0) {
        refuse(m_file.path(), "write", error);
    }
}

void MappedResultFile::releasePages(std::size_t offset, std::size_t length) const noexcept
{
    m_mapping.releasePages(offset, length);
}

void MappedResultFile::finish(std::size_t size)
{
    m_mapping.reset();
    int error = platform::truncateTo(m_file.fd(), static_cast<std::int64_t>(size));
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
