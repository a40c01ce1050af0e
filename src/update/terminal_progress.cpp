#include "update/terminal_progress.h"

#include "common/gbk_text.h"
#include "update/ui_texts.h"

#include <algorithm>

namespace au {

namespace {

// A terminal redraws far slower than a fast transfer raises events: a tenth of a second is smooth to
// the eye and costs nothing.
constexpr qint64 kRedrawIntervalMs = 100;

QString bytesText(std::int64_t bytes)
{
    constexpr double kKiB = 1024.0;
    const auto value = static_cast<double>(bytes);
    if (value >= kKiB * kKiB * kKiB) {
        return QString::number(value / (kKiB * kKiB * kKiB), 'f', 2) + QStringLiteral(" GiB");
    }
    if (value >= kKiB * kKiB) {
        return QString::number(value / (kKiB * kKiB), 'f', 1) + QStringLiteral(" MiB");
    }
    if (value >= kKiB) {
        return QString::number(value / kKiB, 'f', 1) + QStringLiteral(" KiB");
    }
    return QString::number(bytes) + QStringLiteral(" B");
}

} // namespace

TerminalProgress::TerminalProgress(const FormState& form, QTextStream& stream)
    : m_form(form)
    , m_stream(stream)
{
    connect(&form, &FormState::changed, this, &TerminalProgress::onChanged);
}

TerminalProgress::~TerminalProgress()
{
    if (m_drawn) {
        m_stream << '\n';
        m_stream.flush();
    }
}

QString TerminalProgress::line(const QString& file, const ProgressValue& fileProgress, double kilobytesPerSecond,
                               const ProgressValue& overall)
{
    const std::int64_t rows = std::max<std::int64_t>(overall.maximum, 0);
    const std::int64_t done = std::clamp<std::int64_t>(overall.position, 0, rows);
    const int filled = rows > 0 ? static_cast<int>(done * kBarWidth / rows) : 0;
    return QStringLiteral("%1  %2 / %3  %4 KB/s  [%5%6] %7/%8")
        .arg(file, bytesText(fileProgress.position), bytesText(fileProgress.maximum),
             QString::number(kilobytesPerSecond, 'f', 2), QString(filled, QLatin1Char('#')),
             QString(kBarWidth - filled, QLatin1Char('-')))
        .arg(done)
        .arg(rows);
}

void TerminalProgress::onChanged(FormState::Control control, qsizetype row)
{
    switch (control) {
    case FormState::Control::ListView1:
        if (row >= 0 && row < m_form.downloadRows().size() &&
            m_form.downloadRows()[row].status == texts::rowDownloading()) {
            m_file = decodeGbk(m_form.downloadRows()[row].caption);
            draw();
        }
        break;
    case FormState::Control::ProgressBar1: {
        // The end of a file is always shown; the way there at the redraw interval.
        const ProgressValue& file = m_form.fileProgress();
        if (!m_sinceDrawn.isValid() || m_sinceDrawn.elapsed() >= kRedrawIntervalMs ||
            (file.maximum > 0 && file.position == file.maximum)) {
            draw();
        }
        break;
    }
    case FormState::Control::ProgressBar2:
        draw(); // once a row
        break;
    default:
        break;
    }
}

void TerminalProgress::draw()
{
    if (m_file.isEmpty()) {
        return; // nothing is being fetched yet: the check's own transfers are not the download's
    }
    // "\x1b[K" clears what a longer line before left at the end.
    m_stream << '\r' << line(m_file, m_form.fileProgress(), m_form.transferSpeed, m_form.overallProgress())
             << QStringLiteral("\x1b[K");
    m_stream.flush();
    m_sinceDrawn.start();
    m_drawn = true;
}

} // namespace au
