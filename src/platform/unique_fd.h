#pragma once

#include "common/message.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <utility>

namespace au::platform {

// The one owner of a file descriptor: closes it when it goes, moves but never copies. Whoever needs to
// know that the data reached the file calls close() (or fsync first) and reads its answer; the
// destructor's close has nobody left to tell.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    // Hands the descriptor to a new owner; this one then holds none.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and takes fd.
    void reset(int fd = -1) noexcept;
    // Closes the descriptor held and answers 0, or the errno of a close that failed (a write-back that
    // failed at the last moment, on a file system that reports it only then).
    [[nodiscard]] int close() noexcept;

private:
    int m_fd = -1;
};

// Writes all of bytes to fd, going on after a short write or an interruption; answers 0, or the errno
// of the write that failed (a full disk shows as ENOSPC there, never as a short file).
[[nodiscard]] int writeAll(int fd, QByteArrayView bytes) noexcept;

// Reads up to size bytes of fd from offset, without moving the file's position (so that another thread
// may read and write it meanwhile); answers the count read, 0 at the end, or -1 with errno set.
[[nodiscard]] std::int64_t readAt(int fd, char* buffer, std::int64_t size, std::int64_t offset) noexcept;

// Reads up to size bytes of fd at its position, going on after an interruption; answers the count
// read, 0 at the end, or -1 with errno set.
[[nodiscard]] std::int64_t readSome(int fd, char* buffer, std::int64_t size) noexcept;

// Copies the whole content of source, from its first byte whatever its position, to destination at its
// position: in the kernel where the file systems allow it (no trip through this process, blocks shared
// where they can be), else through a buffer. Answers 0, or the errno of the step that failed.
[[nodiscard]] int copyFromStart(int source, int destination) noexcept;

// The size of the file open at fd, its position moved there; -1 with errno set when it cannot be had.
[[nodiscard]] std::int64_t seekToEnd(int fd) noexcept;
// Cuts or extends the file open at fd to size bytes; 0, or the errno.
[[nodiscard]] int truncateTo(int fd, std::int64_t size) noexcept;
// Reserves the disk space of the file's first size bytes, so that writing them cannot meet a full
// disk; 0, or the errno (ENOSPC when the space is not there).
[[nodiscard]] int reserveSpace(int fd, std::int64_t size) noexcept;

// Writes the file's data and everything needed to read it back to stable storage (fsync); 0, or the
// errno of a write-back that failed.
[[nodiscard]] int flushFile(int fd) noexcept;
// The same, leaving out what reading the data back does not need, such as the times (fdatasync).
[[nodiscard]] int flushFileData(int fd) noexcept;
// Starts writing length bytes of fd from offset (0: to the end) to the disk without waiting, so that a
// later flush finds most of it written. Only a hint: nothing is reported.
void startWriteBack(int fd, std::int64_t offset = 0, std::int64_t length = 0) noexcept;

// Writes every file of the file system that holds fd to stable storage, with one device flush; true
// only when the system can say that all of it arrived, that is when it reports write-back errors of
// any file there (Linux 5.8 on). False asks the caller to flush each file on its own.
[[nodiscard]] bool flushFileSystemOf(int fd) noexcept;

// The system's text for an errno value ("No space left on device"), as every reason that a failed
// system call ends in quotes it.
[[nodiscard]] QString errnoText(int error);
// The text of the calling thread's errno as it stands now.
[[nodiscard]] QString errnoText();
// The system's text for an errno value in English, and for the person at the screen in their language
// where we know it: a full disk or a refused permission is what a site can act on.
[[nodiscard]] Message errnoMessage(int error);

} // namespace au::platform
