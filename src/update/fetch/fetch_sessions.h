#pragma once

#include "net/ftp_client.h"
#include "net/rate_limiter.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace au {

// How every session of a fetch logs in: as the check's connection did, to the same server with the same
// account and the same protection.
struct SessionLogin {
    QString host;
    quint16 port = 21;
    QByteArray user;
    QByteArray password;
    bool passive = false;
    net::FtpTlsOptions tls;
    // The cap (max_rate) that every session's transfers share; none without a cap.
    std::shared_ptr<net::RateLimiter> rateLimiter;
    std::chrono::milliseconds timeout = std::chrono::seconds(30); // ftp_timeout
    // The moment by which the caller's own connection must be done too (the check's deadline); none for
    // the download, whose rows each end by the time-out.
    std::optional<QDeadlineTimer> deadline;
};

// Fetches many files over several control connections to one server at once. Over a long line each file
// costs a few round trips of waiting (the data connection, RETR, the TLS handshakes), so sessions that
// wait side by side divide the time by their number.
//
// The caller's own connection (the check's, driven on the calling thread) is one of the sessions; each
// of the others is an FtpClient of its own on a thread of its own, since a client blocks the thread it
// waits on. Every session takes the next job that no session has taken. A job runs on its session's
// thread and must touch nothing that the calling thread uses meanwhile; what the caller shows (row
// statuses, progress) it learns through Events, which are always called on the calling thread.
//
// A session that cannot log in (a server that allows fewer connections from one address answers 421)
// takes no job and fails none. A session whose connection is lost during a job (the server went silent
// for the time-out, or hung up) gives the job back and logs in once more; when that fails too or it is
// lost again, its jobs go to the other sessions. Only when no session is left does a job fail with the
// loss. A job whose data connection failed while its session stands gets one more attempt; after active
// mode failed a job, its next attempt is in passive mode. Once every job is taken, a login still pending
// is given up, and at the end no session is waited for: a server that never answers a login costs the
// run nothing.
class FetchSessions {
public:
    // One file's fetch and everything done with it on the session's thread; throws to fail the job.
    using Job = std::function<void(net::FtpClient& client)>;

    struct Events {
        std::function<void(std::size_t job)> started;
        // failure is null for a job that succeeded.
        std::function<void(std::size_t job, const std::exception_ptr& failure)> finished;
        // The bytes that all sessions received so far in this run, at most every 50 ms and at the end.
        std::function<void(std::int64_t bytes)> progress;
    };

    // sessions counts the caller's connection: 1 runs every job on it, one after another.
    FetchSessions(SessionLogin login, int sessions);
    ~FetchSessions();

    FetchSessions(const FetchSessions&) = delete;
    FetchSessions& operator=(const FetchSessions&) = delete;

    // Runs every job once, on own (connected, idle, on the calling thread) and on the extra sessions,
    // and returns when each has finished, or after stop() when the running ones have. The extra
    // sessions log out before it returns.
    void run(const std::vector<Job>& jobs, net::FtpClient& own, const Events& events);

    // Starts no further job; for a caller that gives up at the first failure. Called from an event.
    void stop();

    // How many sessions fetched at least one file in the last run, the caller's included.
    [[nodiscard]] int sessionsUsed() const;

private:
    struct Shared;
    class Worker;
    class CountingObserver;

    [[nodiscard]] std::vector<std::unique_ptr<Worker>> start(const std::vector<Job>& jobs, net::FtpClient& own,
                                                             QObject& waker);
    void runOnOwn(std::size_t job, net::FtpClient& own, const Events& events);
    void drain(const Events& events);
    void failStranded(const Events& events);
    [[nodiscard]] bool finished() const;

    SessionLogin m_login;
    int m_sessions;
    std::unique_ptr<Shared> m_shared;
    bool m_ownLive = false;
    bool m_ownReplaced = false;
    bool m_ownUsed = false;
};

} // namespace au
