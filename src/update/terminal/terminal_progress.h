#pragma once

#include "update/form/form_state.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace au {

namespace platform {
class TerminalResizeWatch;
}

// The download's progress as one line on a terminal, redrawn in place, as curl's meter shows it: the file
// being fetched, the percentage of the whole, the bytes actually fetched of the whole, the average rate
// and the time left, and the rows done. It reads the window's figures from the form state: the bytes
// of every transfer are added up (a patch counts its own size, a file already in place nothing), and
// the whole is what the transfers under way announced (the sessions of a download announce the signed
// sizes of all its files, a single fetch its own size), plus what the ended transfers moved. The line never reaches the
// terminal's last column, so it never wraps, and it is drawn anew, at the new width, when the terminal is resized. When
// it goes, the last frame is drawn (100 %, or the failed rows) and the line ended, so that what is printed after it
// starts on a line of its own and nothing of an earlier frame is left.
class TerminalProgress final : public QObject {
public:
    // columns gives the terminal's width at the moment it is asked (0 when it cannot say).
    TerminalProgress(const FormState& form, QTextStream& stream, std::function<int()> columns);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;
    TerminalProgress(TerminalProgress&&) = delete;
    TerminalProgress& operator=(TerminalProgress&&) = delete;

    struct Figures {
        QString file;              // the file being fetched
        std::int64_t fetched = 0;  // bytes fetched so far
        std::int64_t whole = 0;    // bytes the download fetches in all, as far as known
        double bytesPerSecond = 0; // the average since the first byte
        std::int64_t rowsDone = 0; // rows finished, of rows
        std::int64_t rows = 0;
        bool final = false;          // the last frame: the whole is what was fetched
        std::int64_t failedRows = 0; // in the last frame: rows that failed
    };

    // The line for the figures, at most columns - 1 characters (80 columns when columns is 0): the
    // file's name is shortened first, then the rows, the time left and the rate go.
    [[nodiscard]] static QString line(const Figures& figures, int columns);

    // Sizes and rates in one unit system, as curl and the window's size column: B, KiB, MiB, GiB.
    [[nodiscard]] static QString bytesText(std::int64_t bytes);
    [[nodiscard]] static QString rateText(double bytesPerSecond);

private:
    void onChanged(FormState::Control control, qsizetype row);
    void takeTransferFigures();
    [[nodiscard]] Figures figures() const;
    void draw();

    const FormState& m_form;
    QTextStream& m_stream;
    std::function<int()> m_columns;
    std::unique_ptr<platform::TerminalResizeWatch> m_resize;
    QString m_file;
    QElapsedTimer m_sinceDrawn;
    // Redraws while nothing moves, so that the rate and the time left go on, and a resize shows at once.
    QTimer m_clock;
    QElapsedTimer m_sinceFirstByte;
    // The transfers that ended count what they moved; the one under way its position and maximum.
    std::int64_t m_endedBytes = 0;
    std::int64_t m_position = 0;
    std::int64_t m_maximum = 0;
    // The rows done, as far as they went: the bar goes back to 0 after the last row.
    std::int64_t m_rowsDone = 0;
    bool m_drawn = false;
};

} // namespace au
