#include "update/fetch_sessions.h"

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
bool logIn(net::FtpClient& client, const SessionLogin& login, int number)
{
    try {
        client.connect(login.host, login.port, login.user, login.password);
        return true;
    } catch (const std::exception& failure) {
        qCInfo(lcUpdate).noquote() << "FTP session" << number
                                   << "did not log in, the other sessions go on:" << QString::fromUtf8(failure.what());
        return false;
    }
}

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

    // A job whose session was lost goes back to the front, for the next session to take.
    void giveBack(std::size_t job, std::exception_ptr loss)
    {
        {
            const std::scoped_lock lock(mutex);
            --running;
            queue.push_front(job);
            lastLoss = std::move(loss);
        }
        changed.notify_all();
        wake();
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

// An extra session: its own client on its own thread, taking jobs until none is left.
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
        if (logIn(client, m_login, m_number)) {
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
            const std::scoped_lock lock(m_shared.mutex);
            --m_shared.liveWorkers;
        }
        m_shared.wake();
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
            try {
                (*m_shared.jobs)[*job](client);
                m_shared.finish(*job, {}, false);
            } catch (...) {
                if (client.connected()) {
                    m_shared.finish(*job, std::current_exception(), false);
                    continue;
                }
                // The connection, not the file, failed: the file goes to the next session, and this
                // session is replaced once.
                m_shared.giveBack(*job, std::current_exception());
                qCInfo(lcUpdate) << "FTP session" << m_number << "was lost during a transfer";
                if (replaced || !logIn(client, m_login, m_number)) {
                    return;
                }
                replaced = true;
            }
        }
    }

    Shared& m_shared;
    const SessionLogin& m_login;
    int m_number;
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
    // Wakes the wait below for the progress while only the other sessions transfer.
    QTimer tick;
    tick.start(kProgressIntervalMs);

    while (!finished()) {
        drain(events);
        if (finished()) {
            break;
        }
        if (m_ownLive) {
            if (const std::optional<std::size_t> job = m_shared->take(false)) {
                runOnOwn(*job, own, jobs, events);
                continue;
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
    workers.clear(); // waits for every session to log out
    drain(events);
    publish(true);
}

void FetchSessions::runOnOwn(std::size_t job, net::FtpClient& own, const std::vector<Job>& jobs, const Events& events)
{
    m_ownUsed = true;
    events.started(job);
    try {
        jobs[job](own);
    } catch (...) {
        if (own.connected()) {
            m_shared->finish(job, {}, true);
            events.finished(job, std::current_exception());
            return;
        }
        m_shared->giveBack(job, std::current_exception());
        qCInfo(lcUpdate) << "FTP session 1 was lost during a transfer";
        m_ownLive = !m_ownReplaced && logIn(own, m_login, 1);
        m_ownReplaced = true;
        return;
    }
    m_shared->finish(job, {}, true);
    events.finished(job, {});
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
