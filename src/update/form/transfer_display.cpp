#include "update/form/transfer_display.h"

#include "common/clock.h"
#include "common/error.h"
#include "update/form/form_state.h"
#include "update/form/ui_texts.h"

#include <QLocale>

namespace au {

namespace {

// A fast transfer raises thousands of work events a second; painting each one would slow the transfer
// down. The window is refreshed at most this often, and the last state of a transfer is always shown.
constexpr qint64 kRefreshIntervalMs = 50;

QString speedText(double kilobytesPerSecond)
{
    // "0.00 KB/s": the user's decimal separator, no group separator, two decimals, rounded.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return texts::downloadSpeedPrefix() + locale.toString(kilobytesPerSecond, 'f', 2) + QStringLiteral(" KB/s");
}

} // namespace

TransferDisplay::TransferDisplay(FormState& form, const Clock& clock, std::function<void()> processEvents)
    : m_form(form)
    , m_clock(clock)
    , m_processEvents(std::move(processEvents))
{
}

void TransferDisplay::begin(std::int64_t workCountMax)
{
    m_form.transferring = true;
    m_form.transferStart = m_clock.now();
    const std::int64_t maximum = workCountMax > 0 ? workCountMax : m_form.expectedSize;
    if (maximum < 0) {
        // The server answered the size query without a size; a progress bar cannot go below its minimum.
        throw Failure(reason::kFtpFetch, AU_TR("progress", "Property value out of range: the server reported no size"));
    }
    m_form.setFileProgress({maximum, m_form.fileProgress().position});
    m_form.transferSpeed = 0.0;
    m_lastRefresh = QDateTime();
    m_pendingWork = -1;
}

void TransferDisplay::work(std::int64_t workCount)
{
    const QDateTime now = m_clock.now();
    const double elapsedSeconds = static_cast<double>(m_form.transferStart.msecsTo(now)) / 1000.0;
    if (elapsedSeconds > 0) {
        m_form.transferSpeed = static_cast<double>(workCount) / 1024.0 / elapsedSeconds;
    }
    m_pendingWork = workCount;
    if (m_lastRefresh.isValid() && m_lastRefresh.msecsTo(now) < kRefreshIntervalMs) {
        return;
    }
    m_lastRefresh = now;
    publish();
    m_processEvents();
}

void TransferDisplay::publish()
{
    if (m_pendingWork < 0) {
        return;
    }
    m_form.setStatusText(speedText(m_form.transferSpeed));
    m_form.setFileProgress({m_form.fileProgress().maximum, m_pendingWork});
    m_pendingWork = -1;
}

void TransferDisplay::end()
{
    // The status line keeps the speed of the transfer that just ended, so the last one is shown first.
    publish();
    m_form.expectedSize = 0;
    m_form.transferring = false;
    m_form.setFileProgress({m_form.fileProgress().maximum, 0});
    m_form.transferSpeed = 0.0;
}

} // namespace au
