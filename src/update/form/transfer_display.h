#pragma once

#include <QDateTime>

#include <cstdint>
#include <functional>

namespace au {

class Clock;
class FormState;

// The work events of every transfer as the window shows them (the handlers FTPClientWorkBegin,
// FTPClientWork and FTPClientWorkEnd): the current file's bar and the average speed on the status line,
// published at most every 50 ms and always at the end of a transfer. It writes the window's transfer
// fields (Transferring, ExpectedSize, TransferStart, TransferSpeed); nothing else reads them to decide.
class TransferDisplay {
public:
    TransferDisplay(FormState& form, const Clock& clock, std::function<void()> processEvents);

    // workCountMax: the bytes the transfer announced; without them, the window's ExpectedSize. A size
    // below 0 fails the transfer before it is asked for, as a progress bar refuses such a maximum.
    void begin(std::int64_t workCountMax);
    void work(std::int64_t workCount);
    void end();

private:
    void publish();

    FormState& m_form;
    const Clock& m_clock;
    std::function<void()> m_processEvents;
    // Work events not yet shown in the window (see publish).
    QDateTime m_lastRefresh;
    std::int64_t m_pendingWork = -1;
};

} // namespace au
