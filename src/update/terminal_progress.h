#pragma once

#include "update/form_state.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTextStream>

namespace au {

// The download's progress as one line on a terminal, redrawn in place: the file being fetched, its
// bytes so far and in all, the average speed and a bar over all rows. The same figures as the window's
// two progress bars and speed label, read from the same form state. Ends its line when it is destroyed,
// so that what is printed after it starts on a line of its own.
class TerminalProgress final : public QObject {
public:
    TerminalProgress(const FormState& form, QTextStream& stream);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;
    TerminalProgress(TerminalProgress&&) = delete;
    TerminalProgress& operator=(TerminalProgress&&) = delete;

    // The line for the given figures; the bar is kBarWidth characters.
    [[nodiscard]] static QString line(const QString& file, const ProgressValue& fileProgress, double kilobytesPerSecond,
                                      const ProgressValue& overall);
    static constexpr int kBarWidth = 24;

private:
    void onChanged(FormState::Control control, qsizetype row);
    void draw();

    const FormState& m_form;
    QTextStream& m_stream;
    QString m_file;
    QElapsedTimer m_sinceDrawn;
    bool m_drawn = false;
};

} // namespace au
