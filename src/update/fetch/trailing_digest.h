#pragma once

#include "verify/sha256.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace au {

// The SHA-256 digest of a file that is being written, computed on a thread of its own: it reads back
// each stretch that the writer reports (from the page cache, where the write just left it) while the
// writer goes on receiving. A large file then costs the receiving thread no hashing, and its digest is
// ready soon after its last byte; bytes already in the file when it starts (a part being continued)
// are hashed the same way.
class TrailingDigest {
public:
    // fd: the file, open for reading, which must stay open until finish or destruction; shown: its name
    // for a failure's text.
    TrailingDigest(int fd, QString shown);
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    // The file holds its first end bytes now, all of them to be hashed.
    void written(std::int64_t end);
    // The digest of the file's first end bytes, once they are all hashed; throws FileWriteFailure when
    // they could not be read back.
    [[nodiscard]] verify::Digest finish(std::int64_t end);

private:
    void run();

    const int m_fd;
    const QString m_shown;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_end = 0;    // guarded by m_mutex
    bool m_final = false;      // guarded by m_mutex: m_end is the whole file
    bool m_stop = false;       // guarded by m_mutex: the writer gave up
    int m_readError = 0;       // set by the thread before it ends
    std::int64_t m_hashed = 0; // the thread's own
    verify::Sha256 m_digest;   // the thread's own until it ends
    std::thread m_thread;
};

} // namespace au
