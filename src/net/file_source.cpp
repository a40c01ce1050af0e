#include "net/file_source.h"

#include <QScopeGuard>

namespace au::net {

namespace {

// Counts what every transfer of a run of jobs moved: the run's progress is the total of its jobs, as if
// all were one transfer, in place of each transfer's own.
class RunTotal final : public WorkObserver {
public:
    explicit RunTotal(const std::function<void(std::int64_t)>& progress)
        : m_progress(progress)
    {
    }
    void workBegin(std::int64_t /*countMax*/) override { m_last = 0; }
    void work(std::int64_t count) override
    {
        m_total += count - m_last;
        m_last = count;
        if (m_progress) {
            m_progress(m_total);
        }
    }
    void workEnd() override {}

private:
    const std::function<void(std::int64_t)>& m_progress;
    std::int64_t m_total = 0;
    std::int64_t m_last = 0;
};

} // namespace

int FileSource::runJobs(const std::vector<Job>& jobs, const JobEvents& events)
{
    WorkObserver* const previous = workObserver();
    RunTotal total(events.progress);
    setWorkObserver(&total);
    const auto restore = qScopeGuard([this, previous] { setWorkObserver(previous); });
    for (std::size_t job = 0; job < jobs.size(); ++job) {
        if (events.started) {
            events.started(job);
        }
        std::exception_ptr failure;
        try {
            jobs[job](*this);
        } catch (...) {
            failure = std::current_exception();
        }
        if (events.finished && !events.finished(job, failure)) {
            break;
        }
    }
    return jobs.empty() ? 0 : 1;
}

} // namespace au::net
