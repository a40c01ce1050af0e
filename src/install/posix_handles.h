#pragma once

#include "common/c_deleter.h"

#include <QByteArray>

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace au {

// Owns a file descriptor and closes it when it goes. A descriptor that was written to is flushed with
// fsync by its user before it goes, so the result of close carries nothing more to check.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept
        : m_fd(fd)
    {
    }
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    void reset() noexcept
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

// A temporary file beside an installed file. Until it has been renamed into place it belongs to
// nobody, so it is removed again whatever ends the install of that file.
class PendingFile {
public:
    PendingFile(QByteArray path, int fd) noexcept
        : m_path(std::move(path))
        , m_fd(fd)
    {
    }
    ~PendingFile()
    {
        m_fd.reset();
        if (!m_committed) {
            ::unlink(m_path.constData());
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    [[nodiscard]] const QByteArray& path() const noexcept { return m_path; }
    [[nodiscard]] int fd() const noexcept { return m_fd.get(); }
    // The file now lives under its final name and must stay.
    void commit() noexcept { m_committed = true; }

private:
    QByteArray m_path;
    FileDescriptor m_fd;
    bool m_committed = false;
};

} // namespace au
