#pragma once

#include "common/temporary_file.h"
#include "platform/mapping.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>

namespace au::delta {

// A whole file mapped read-only. The pages come from the file system's cache as zstd reaches them, so
// a large base costs no copy in memory. A file that changes while it is mapped gives a result whose
// digest is wrong, which the caller's digest check refuses.
class MappedFile {
public:
    // path holds the file system's own bytes. Throws PatchFailure(Unreadable) naming the path.
    explicit MappedFile(const QByteArray& path);
    // The same for the file open at fd, which stays the caller's; path names it in texts.
    MappedFile(int fd, const QByteArray& path);

    [[nodiscard]] QByteArrayView bytes() const noexcept;

    // Gives the mapped pages of [offset, offset + length) back; the bytes stay readable, a later read
    // maps them in again from the file system's cache. A pass over a large file that does this behind
    // itself keeps the file from counting as this process's memory.
    void releasePages(std::size_t offset, std::size_t length) const noexcept;

private:
    void map(int fd, const QByteArray& path);

    platform::Mapping m_mapping;
};

// A new file of a known largest size, mapped for writing, so that a decoder can write into it and read
// back what it wrote without a buffer of its own. The disk space is reserved before the mapping is
// written: a full disk is then a refusal here, never a fault in the middle of writing. Until finish()
// succeeds the file is unfinished, and whatever ends its life then (a failure, an exception) removes it.
class MappedResultFile {
public:
    // Creates or empties the file path (the file system's own bytes) and maps capacity bytes of it (none
    // for a capacity of 0). Throws PatchFailure(Unreadable) naming the path, and leaves no file behind.
    MappedResultFile(const QByteArray& path, std::size_t capacity);
    // The same for a new, empty file that the caller created (opened for reading and writing), such as
    // one made below a folder handle without following links; failures remove it.
    MappedResultFile(TemporaryFile file, std::size_t capacity);

    [[nodiscard]] char* data() const noexcept { return m_mapping.data(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return m_mapping.size(); }
    void releasePages(std::size_t offset, std::size_t length) const noexcept;

    // Unmaps the file, cuts it to its first size bytes and keeps it. Throws PatchFailure(Unreadable),
    // and removes the file then.
    void finish(std::size_t size);

private:
    void map(std::size_t capacity);

    // Declared before the mapping, so that the pages are unmapped before an unfinished file goes.
    TemporaryFile m_file;
    platform::Mapping m_mapping;
};

} // namespace au::delta
