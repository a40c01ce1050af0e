#include "update/fetch/fetch_sessions.h"

#include "common/error.h"
#include "update/update_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace au {

namespace {

constexpr int kProgressIntervalMs = 50;

// Connects a session as the check's connection was; a refusal (421 from a server that allows fewer
// connections from one address, or any other) ends this session only.
bool logIn(net::FtpClient& client, const SessionLogin& login, int number, std::exception_ptr* refusal = nullptr)
{
    try {
        client.connect(login.host, login.port, login.user, login.password);
        return true;
    } catch (const std::exception& failure) {
        qCInfo(lcUpdate).noquote() << "FTP session" << number
                                   << "did not log in, the other sessions go on:" << QString::fromUtf8(failure.what());
        if (refusal != nullptr) {
            *refusal = std::current_exception();
        }
        return false;
    }
}

// The failure of a client that had no connection left when it was asked: no cause of its own.
bool isNotConnected(const std::exception_ptr& loss)
{
    try {
        std::rethrow_exception(loss);
    } catch (const Failure& failure) {
        return failure.reasonCode().text() == reason::kInternal.text();
    } catch (...) {
        return false;
    }
}

// Whether a failure that left the connection standing came from the data connection (it could not be
// opened or broke, or the server gave up on it: 421, 425, 426), which another attempt, in passive mode
// when active mode failed, may well get through.
bool dataConnectionFailed(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FtpReplyFailure& reply) {
        return reply.code() == 421 || reply.code() == 425 || reply.code() == 426;
    } catch (const NetFailure& net) {
        return net.reasonCode().text() == reason::kFtpData.text();
    } catch (...) {
        return false;
    }
}

// How one attempt of a job ended on a session.
enum class JobEnd {
    Done,
    Failed,      // for good: the failure is the job's
    Retry,       // its data connection failed; it went back for one more attempt
    SessionLost, // the connection failed; the job went back for another session
};

} // namespace

// What the calling thread and the sessions' threads share; everything but the byte count under mutex.
struct FetchSessions::Shared {
    struct Note {
        bool started = false; // started, or else finished
        std::size_t job = 0;
        std::exception_ptr failure;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::size_t> queue;
    // Per job: its next attempt goes in passive mode (active mode let an attempt down), and it already
    // had its one more attempt after a failed data connection.
    std::vector<char> passiveNext;
    std::vector<char> retriedData;
    std::size_t outstanding = 0; // jobs not yet finished, queued or running
    std::size_t running = 0;
    bool stopping = false;
    int liveWorkers = 0;
    int usedWorkers = 0;
    std::exception_ptr lastLoss;
    std::vector<Note> notes;
    std::atomic<std::int64_t> bytes{0};
    const std::vector<Job>* jobs = nullptr;
    QObject* waker = nullptr; // on the calling thread; a posted call wakes its wait

    void wake() const
    {
        QMetaObject::invokeMethod(
            waker, [] {}, Qt::QueuedConnection);
    }

    // The next job for a session; waits while other sessions run jobs that may still be given back.
    std::optional<std::size_t> take(bool wait)
    {
        std::unique_lock lock(mutex);
        if (wait) {
            changed.wait(lock, [this] { return stopping || outstanding == 0 || !queue.empty(); });
        }
        if (stopping || queue.empty()) {
            return std::nullopt;
        }
        const std::size_t job = queue.front();
        queue.pop_front();
        ++running;
        return job;
    }

    [[nodiscard]] bool nothingQueued()
    {
        const std::scoped_lock lock(mutex);
        return queue.empty();
    }

    void note(Note n)
    {
        {
            const std::scoped_lock lock(mutex);
            notes.push_back(std::move(n));
        }
        wake();
    }

    // Ends a job; finishedHere tells whether the caller reports it itself (the calling thread does).
    void finish(std::size_t job, std::exception_ptr failure, bool finishedHere)
    {
        {
            const std::scoped_lock lock(mutex);
            --running;
            --outstanding;
            if (!finishedHere) {
                notes.push_back({false, job, std::move(failure)});
            }
        }
        changed.notify_all();
        wake();
    }

    // Why a lost session could not log in again, which says more than a client that is not connected.
    void noteLoss(std::exception_ptr refusal)
    {
        const std::scoped_lock lock(mutex);
        if (refusal && (!lastLoss || isNotConnected(lastLoss))) {
            lastLoss = std::move(refusal);
        }
    }

    // A job goes back to the front, for the next session to take; after active mode let it down, in
    // passive mode. A session that finds its connection already gone says only that it is not
    // connected; the loss that took it down (the server gone, reset, silent) is what the files that no
    // session takes fail with.
    void giveBack(std::size_t job, std::exception_ptr loss, bool activeFailed)
    {
        {
            const std::scoped_lock lock(mutex);
            --running;
            queue.push_front(job);
            if (!lastLoss || !isNotConnected(loss)) {
                lastLoss = std::move(loss);
            }
            if (activeFailed) {
                passiveNext[job] = 1;
            }
        }
        changed.notify_all();
        wake();
    }

    // One attempt of a job on client, whose mode is passive unless an earlier attempt of this job found
    // active mode failing. A job whose connection was lost goes back, its session being to blame; one
    // whose data connection failed on a connection that stands goes back once more; any other failure is
    // the job's. Only a job that is Done or Failed is finished; the caller reports those.
    JobEnd attempt(std::size_t job, net::FtpClient& client, bool passive, std::exception_ptr& failure)
    {
        bool passiveNow = passive;
        {
            const std::scoped_lock lock(mutex);
            passiveNow = passiveNow || passiveNext[job] != 0;
        }
        client.setPassive(passiveNow);
        const auto restore = qScopeGuard([&client, passive] { client.setPassive(passive); });
        try {
            (*jobs)[job](client);
            return JobEnd::Done;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!client.connected()) {
            giveBack(job, failure, !passiveNow);
            return JobEnd::SessionLost;
        }
        {
            const std::scoped_lock lock(mutex);
            if (retriedData[job] != 0 || !dataConnectionFailed(failure)) {
                return JobEnd::Failed;
            }
            retriedData[job] = 1;
        }
        qCInfo(lcUpdate) << "a data connection failed; the file is fetched once more"
                         << (passiveNow ? "" : "in passive mode");
        giveBack(job, failure, !passiveNow);
        return JobEnd::Retry;
    }
};

// Counts the bytes a session's transfers received into the run's total.
class FetchSessions::CountingObserver final : public net::WorkObserver {
public:
    explicit CountingObserver(std::atomic<std::int64_t>& total, std::function<void()> onWork = {})
        : m_total(total)
        , m_onWork(std::move(onWork))
    {
    }
    void workBegin(std::int64_t /*countMax*/) override { m_last = 0; }
    void work(std::int64_t count) override
    {
        m_total += count - m_last;
        m_last = count;
        if (m_onWork) {
            m_onWork();
        }
    }
    void workEnd() override {}

private:
    std::atomic<std::int64_t>& m_total;
    std::function<void()> m_onWork;
    std::int64_t m_last = 0;
};

// An extra session: its own client on its own thread, taking jobs until none is left. The calling thread
// may give up its login while no file waits for it, and gives up whatever it waits for at the end.
class FetchSessions::Worker {
public:
    Worker(Shared& shared, const SessionLogin& login, int number)
        : m_shared(shared)
        , m_login(login)
        , m_number(number)
        , m_thread(QThread::create([this] { run(); }))
    {
        m_thread->start();
    }
    ~Worker() { m_thread->wait(); }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // From the calling thread: a login still pending, or not yet begun, is given up, since no file waits
    // for it; with everything, so is whatever the session waits for (its QUIT's answer, a login). On a
    // busy machine the session's thread may not have made its client yet: the mark alone then keeps it
    // from logging in at all.
    void giveUp(bool everything)
    {
        const std::scoped_lock lock(m_mutex);
        if (everything || !m_loggedIn) {
            m_givenUp = true;
            if (m_client != nullptr) {
                m_client->interrupt();
            }
        }
    }

private:
    void run()
    {
        // The client lives and dies on this thread, where its sockets deliver their events.
        net::FtpClient client;
        CountingObserver observer(m_shared.bytes);
        client.setWorkObserver(&observer);
        client.setPassive(m_login.passive);
        client.setTls(m_login.tls);
        client.setRateLimiter(m_login.rateLimiter);
        client.setTimeout(m_login.timeout);
        client.setDeadline(m_login.deadline);
        {
            const std::scoped_lock lock(m_mutex);
            m_client = &client;
        }
        if (logInOnce(client)) {
            takeJobs(client);
        }
        try {
            if (client.connected()) {
                client.quit();
            }
        } catch (const std::exception&) {
            // Logging out is a courtesy; the connection closes with the client.
        }
        {
            const std::scoped_lock lock(m_mutex);
            m_client = nullptr;
        }
        {
            const std::scoped_lock lock(m_shared.mutex);
            --m_shared.liveWorkers;
        }
        m_shared.wake();
    }

    // A login the calling thread gave up while it was pending counts as refused, also when its answer
    // came just then: the session would only wait for a file no one gives it.
    bool logInOnce(net::FtpClient& client, std::exception_ptr* refusal = nullptr)
    {
        {
            const std::scoped_lock lock(m_mutex);
            if (m_givenUp) {
                return false;
            }
            m_loggedIn = false;
        }
        const bool loggedIn = logIn(client, m_login, m_number, refusal);
        const std::scoped_lock lock(m_mutex);
        m_loggedIn = loggedIn && !m_givenUp;
        return m_loggedIn;
    }

    void takeJobs(net::FtpClient& client)
    {
        bool replaced = false;
        bool used = false;
        while (const std::optional<std::size_t> job = m_shared.take(true)) {
            if (!used) {
                used = true;
                const std::scoped_lock lock(m_shared.mutex);
                ++m_shared.usedWorkers;
            }
            m_shared.note({true, *job, {}});
            std::exception_ptr failure;
            const JobEnd end = m_shared.attempt(*job, client, m_login.passive, failure);
            if (end == JobEnd::Done || end == JobEnd::Failed) {
                m_shared.finish(*job, failure, false);
                continue;
            }
            if (end == JobEnd::Retry) {
                continue;
            }
            // The connection, not the file, failed: the file went to the next session, and this session
            // is replaced once.
            qCInfo(lcUpdate) << "FTP session" << m_number << "was lost during a transfer";
            std::exception_ptr refusal;
            if (replaced || !logInOnce(client, &refusal)) {
                m_shared.noteLoss(refusal);
                return;
            }
            replaced = true;
        }
    }

    Shared& m_shared;
    const SessionLogin& m_login;
    int m_number;
    std::mutex m_mutex;
    net::FtpClient* m_client = nullptr; // while run() has one
    bool m_loggedIn = false;            // between a login that succeeded and the next one it needs
    bool m_givenUp = false;
    std::unique_ptr<QThread> m_thread;
};

FetchSessions::FetchSessions(SessionLogin login, int sessions)
    : m_login(std::move(login))
    , m_sessions(std::max(sessions, 1))
    , m_shared(std::make_unique<Shared>())
{
}

FetchSessions::~FetchSessions() = default;

void FetchSessions::stop()
{
    {
        const std::scoped_lock lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
}

int FetchSessions::sessionsUsed() const
{
    const std::scoped_lock lock(m_shared->mutex);
    return m_shared->usedWorkers + (m_ownUsed ? 1 : 0);
}

bool FetchSessions::finished() const
{
    const std::scoped_lock lock(m_shared->mutex);
    return m_shared->outstanding == 0 || (m_shared->stopping && m_shared->running == 0);
}

std::vector<std::unique_ptr<FetchSessions::Worker>> FetchSessions::start(const std::vector<Job>& jobs,
                                                                         net::FtpClient& own, QObject& waker)
{
    m_shared = std::make_unique<Shared>();
    m_ownLive = own.connected();
    m_ownReplaced = false;
    m_ownUsed = false;
    m_shared->waker = &waker;
    m_shared->jobs = &jobs;
    m_shared->outstanding = jobs.size();
    m_shared->passiveNext.assign(jobs.size(), 0);
    m_shared->retriedData.assign(jobs.size(), 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        m_shared->queue.push_back(i);
    }
    // The caller's connection starts at once; the others join as they log in. No more sessions than
    // files: a session without a file would only cost the server a login.
    const int extra = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(m_sessions - 1), jobs.empty() ? 0 : jobs.size() - 1));
    m_shared->liveWorkers = extra;
    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        workers.push_back(std::make_unique<Worker>(*m_shared, m_login, i + 2));
    }
    return workers;
}

void FetchSessions::run(const std::vector<Job>& jobs, net::FtpClient& own, const Events& events)
{
    QObject waker;
    std::vector<std::unique_ptr<Worker>> workers = start(jobs, own, waker);
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    const auto publish = [&](bool always) {
        if (always || sinceProgress.elapsed() >= kProgressIntervalMs) {
            sinceProgress.restart();
            drain(events);
            events.progress(m_shared->bytes.load());
        }
    };
    // The caller's own transfers show everyone's progress while they run.
    net::WorkObserver* const previous = own.workObserver();
    CountingObserver ownObserver(m_shared->bytes, [&publish] { publish(false); });
    own.setWorkObserver(&ownObserver);
    const auto restore = qScopeGuard([&own, previous] { own.setWorkObserver(previous); });
    // The progress of every session is shown also while the caller's own connection waits for its
    // server, in the middle of a job: the other sessions' bytes do not wait for its next block.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &waker, [&publish] { publish(false); });
    tick.start(kProgressIntervalMs);

    while (!finished()) {
        drain(events);
        if (finished()) {
            break;
        }
        if (m_ownLive) {
            if (const std::optional<std::size_t> job = m_shared->take(false)) {
                runOnOwn(*job, own, events);
                continue;
            }
        }
        // Once every file is taken, a login still pending would only be waited for at the end.
        if (m_shared->nothingQueued()) {
            for (const std::unique_ptr<Worker>& worker : workers) {
                worker->giveUp(false);
            }
        }
        failStranded(events);
        if (finished()) {
            break;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        publish(false);
    }
    stop();
    // No session is needed any more: none is waited for, a QUIT is sent but its answer is not awaited.
    for (const std::unique_ptr<Worker>& worker : workers) {
        worker->giveUp(true);
    }
    workers.clear();
    drain(events);
    publish(true);
}

void FetchSessions::runOnOwn(std::size_t job, net::FtpClient& own, const Events& events)
{
    m_ownUsed = true;
    events.started(job);
    std::exception_ptr failure;
    const bool passive = m_login.passive;
    switch (m_shared->attempt(job, own, passive, failure)) {
    case JobEnd::Done:
    case JobEnd::Failed:
        m_shared->finish(job, {}, true);
        events.finished(job, failure);
        return;
    case JobEnd::Retry:
        return;
    case JobEnd::SessionLost:
        qCInfo(lcUpdate) << "FTP session 1 was lost during a transfer";
        std::exception_ptr refusal;
        m_ownLive = !m_ownReplaced && logIn(own, m_login, 1, &refusal);
        m_shared->noteLoss(refusal);
        m_ownReplaced = true;
        return;
    }
}

void FetchSessions::drain(const Events& events)
{
    std::vector<Shared::Note> notes;
    {
        const std::scoped_lock lock(m_shared->mutex);
        notes.swap(m_shared->notes);
    }
    for (const Shared::Note& note : notes) {
        if (note.started) {
            events.started(note.job);
        } else {
            events.finished(note.job, note.failure);
        }
    }
}

void FetchSessions::failStranded(const Events& events)
{
    // With every session gone, the files no session took fail with the last loss.
    std::vector<std::size_t> stranded;
    std::exception_ptr loss;
    {
        const std::scoped_lock lock(m_shared->mutex);
        if (m_ownLive || m_shared->liveWorkers > 0 || m_shared->stopping) {
            return;
        }
        stranded.assign(m_shared->queue.begin(), m_shared->queue.end());
        m_shared->queue.clear();
        m_shared->outstanding -= stranded.size();
        loss = m_shared->lastLoss
                   ? m_shared->lastLoss
                   : std::make_exception_ptr(
                         NetFailure(reason::kFtpConnect, AU_TR("download", "No FTP session to the server is left; "
                                                                           "check the network, then check again.")));
    }
    for (const std::size_t job : stranded) {
        events.started(job);
        events.finished(job, loss);
    }
}

} // namespace au
