#include "update/fetch/trailing_digest.h"

#include "common/error.h"
#include "platform/unique_fd.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace au {

namespace {

constexpr std::int64_t kReadBlock = 1 << 20;
// The writer wakes the thread only once this much is waiting, so that a stream of small blocks does not
// cost a wake-up each.
constexpr std::int64_t kWakeAfter = 256 * 1024;

} // namespace

TrailingDigest::TrailingDigest(int fd, QString shown)
    : m_fd(fd)
    , m_shown(std::move(shown))
    , m_thread([this] { run(); })
{
}

TrailingDigest::~TrailingDigest()
{
    {
        const std::scoped_lock lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TrailingDigest::written(std::int64_t end)
{
    bool wake = false;
    {
        const std::scoped_lock lock(m_mutex);
        wake = end - m_end >= kWakeAfter || (end > m_end && m_end == 0);
        m_end = std::max(m_end, end);
    }
    if (wake) {
        m_changed.notify_one();
    }
}

verify::Digest TrailingDigest::finish(std::int64_t end)
{
    {
        const std::scoped_lock lock(m_mutex);
        m_end = end;
        m_final = true;
    }
    m_changed.notify_one();
    m_thread.join();
    if (m_readError != 0 || m_hashed != end) {
        throw FileWriteFailure(reason::kDisk,
                               AU_TR("download", "Cannot read %1: %2")
                                   .arg(m_shown, platform::errnoText(m_readError != 0 ? m_readError : EIO)));
    }
    return m_digest.finish();
}

void TrailingDigest::run()
{
    QByteArray block(kReadBlock, Qt::Uninitialized);
    for (;;) {
        std::int64_t until = 0;
        {
            std::unique_lock lock(m_mutex);
            // Without a wake-up, the thread still looks every few milliseconds, so that what arrived in
            // blocks too small to wake it is hashed while the transfer goes on.
            m_changed.wait_for(lock, std::chrono::milliseconds(5),
                               [this] { return m_stop || m_final || m_end - m_hashed >= kWakeAfter; });
            if (m_stop || (m_final && m_hashed >= m_end)) {
                return;
            }
            until = m_end;
        }
        while (m_hashed < until) {
            const std::int64_t got =
                platform::readAt(m_fd, block.data(), std::min(kReadBlock, until - m_hashed), m_hashed);
            if (got <= 0) {
                m_readError = got < 0 ? errno : EIO;
                return;
            }
            m_digest.update(QByteArrayView(block.constData(), static_cast<qsizetype>(got)));
            m_hashed += got;
        }
    }
}

} // namespace au
