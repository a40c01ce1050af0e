#include "update/terminal/terminal_progress.h"

#include "common/gbk_text.h"
#include "common/message.h"
#include "platform/terminal.h"
#include "update/form/ui_texts.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace au {

namespace {

// A terminal redraws far slower than a fast transfer raises events: a tenth of a second is smooth to
// the eye and costs nothing.
constexpr qint64 kRedrawIntervalMs = 100;
// While no byte comes, the line is still drawn this often: its rate falls and its time left grows.
constexpr qint64 kIdleRedrawMs = 1000;
constexpr int kAssumedColumns = 80;
// A file's name is never shortened below this, so that it still says something.
constexpr int kShortestName = 12;

QString durationText(double seconds)
{
    const auto whole = static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0)));
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = whole / 60 % 60;
    const QString rest = QStringLiteral("%1:%2")
                             .arg(minutes, hours > 0 ? 2 : 1, 10, QLatin1Char('0'))
                             .arg(whole % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QString::number(hours) + QLatin1Char(':') + rest : rest;
}

// Columns a character takes on a terminal: two for the wide East Asian ones (the names of a Chinese
// site's files, a translated word), one for the rest.
int columnsOf(uint c)
{
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

int columnsOf(const QString& text)
{
    int columns = 0;
    for (const uint c : text.toUcs4()) {
        columns += columnsOf(c);
    }
    return columns;
}

// The text cut to width columns, from its end when fromFront (an ellipsis marking the cut: the end of a
// path says the most), else from its end.
QString shortened(const QString& text, int width, bool fromFront)
{
    if (columnsOf(text) <= width) {
        return text;
    }
    const QList<uint> chars = text.toUcs4();
    QList<uint> kept;
    int used = fromFront ? 1 : 0;
    for (qsizetype i = 0; i < chars.size(); ++i) {
        const uint c = chars[fromFront ? chars.size() - 1 - i : i];
        if (used + columnsOf(c) > width) {
            break;
        }
        used += columnsOf(c);
        kept.append(c);
    }
    if (fromFront) {
        std::reverse(kept.begin(), kept.end());
        kept.prepend(0x2026);
    }
    QString result;
    for (const uint c : kept) {
        const auto character = static_cast<char32_t>(c);
        result += QString::fromUcs4(&character, 1);
    }
    return result;
}

} // namespace

TerminalProgress::TerminalProgress(const FormState& form, QTextStream& stream, std::function<int()> columns)
    : m_form(form)
    , m_stream(stream)
    , m_columns(std::move(columns))
    , m_resize(std::make_unique<platform::TerminalResizeWatch>())
{
    connect(&form, &FormState::changed, this, &TerminalProgress::onChanged);
    connect(&m_clock, &QTimer::timeout, this, [this] {
        if (m_resize->resized() || !m_sinceDrawn.isValid() || m_sinceDrawn.elapsed() >= kIdleRedrawMs) {
            draw();
        }
    });
    m_clock.start(kRedrawIntervalMs);
}

TerminalProgress::~TerminalProgress()
{
    if (!m_drawn) {
        return;
    }
    takeTransferFigures();
    Figures last = figures();
    last.final = true;
    last.whole = last.fetched;
    for (const DownloadRow& row : m_form.downloadRows()) {
        if (row.state == RowState::Failed) {
            ++last.failedRows;
        }
    }
    m_stream << '\r' << line(last, m_columns()) << QStringLiteral("\x1b[K") << '\n';
    m_stream.flush();
}

QString TerminalProgress::bytesText(std::int64_t bytes)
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

QString TerminalProgress::rateText(double bytesPerSecond)
{
    return bytesText(static_cast<std::int64_t>(bytesPerSecond)) + QStringLiteral("/s");
}

QString TerminalProgress::line(const Figures& f, int columns)
{
    const int width = (columns > 0 ? columns : kAssumedColumns) - 1;
    const std::int64_t whole = std::max(f.whole, f.fetched);
    const std::int64_t percent = f.final ? 100 : whole > 0 ? f.fetched * 100 / whole : 0;
    QString head = f.final && f.failedRows > 0
                       ? texts::rowFailed() + QStringLiteral(" %1/%2").arg(f.failedRows).arg(f.rows)
                       : QStringLiteral("%1%").arg(percent, 3);
    QStringList parts{head, f.final ? bytesText(f.fetched)
                                    : QStringLiteral("%1 / %2").arg(bytesText(f.fetched), bytesText(whole))};
    QStringList optional; // in the order they go when the line is too long
    optional.append(rateText(f.bytesPerSecond));
    if (f.final) {
        optional.append(QString());
    } else if (f.bytesPerSecond > 0 && whole > f.fetched) {
        optional.append(AU_TR("progress", "%1 left")
                            .arg(durationText(static_cast<double>(whole - f.fetched) / f.bytesPerSecond))
                            .shown());
    } else {
        optional.append(AU_TR("progress", "%1 left").arg(QStringLiteral("--:--")).shown());
    }
    optional.append(QStringLiteral("%1/%2").arg(f.rowsDone).arg(f.rows));
    const auto joined = [&](const QString& name, qsizetype kept) {
        QStringList all;
        if (!name.isEmpty()) {
            all.append(name);
        }
        all += parts;
        for (qsizetype i = 0; i < kept; ++i) {
            if (!optional[i].isEmpty()) {
                all.append(optional[i]);
            }
        }
        return all.join(QStringLiteral("  "));
    };
    // The name gives way first, down to its shortest; then the figures on the right, one by one; then
    // the name altogether, and what still does not fit is cut.
    for (qsizetype kept = optional.size(); kept >= 0; --kept) {
        const int room = width - columnsOf(joined(QString(), kept)) - 2;
        if (room >= std::min(kShortestName, columnsOf(f.file))) {
            return joined(shortened(f.file, room, true), kept);
        }
    }
    return shortened(joined(QString(), 0), std::max(width, 0), false);
}

void TerminalProgress::onChanged(FormState::Control control, qsizetype row)
{
    switch (control) {
    case FormState::Control::ListView1:
        if (row < 0 || row >= m_form.downloadRows().size()) {
            break;
        }
        if (m_form.downloadRows()[row].state == RowState::Downloading) {
            m_file = decodeGbk(m_form.downloadRows()[row].caption);
            draw();
        } else if (decodeGbk(m_form.downloadRows()[row].caption) == m_file) {
            // The file shown is done: another one still on its way is shown instead.
            for (const DownloadRow& other : m_form.downloadRows()) {
                if (other.state == RowState::Downloading) {
                    m_file = decodeGbk(other.caption);
                }
            }
        }
        break;
    case FormState::Control::ProgressBar1:
        takeTransferFigures();
        if (!m_sinceDrawn.isValid() || m_sinceDrawn.elapsed() >= kRedrawIntervalMs || m_resize->resized()) {
            draw();
        }
        break;
    case FormState::Control::ProgressBar2:
        m_rowsDone = std::max(m_rowsDone, m_form.overallProgress().position);
        draw(); // once a row
        break;
    default:
        break;
    }
}

// A transfer's bar runs from 0 to what it moved and back to 0 at its end: what it moved then counts as
// fetched, and the next transfer starts from there.
void TerminalProgress::takeTransferFigures()
{
    const ProgressValue& bar = m_form.fileProgress();
    if (bar.position < m_position) {
        m_endedBytes += m_position;
        m_maximum = 0;
    } else {
        m_maximum = bar.maximum;
    }
    m_position = bar.position;
    if (m_position > 0 && !m_sinceFirstByte.isValid()) {
        m_sinceFirstByte.start();
    }
}

TerminalProgress::Figures TerminalProgress::figures() const
{
    Figures f;
    f.file = m_file;
    f.fetched = m_endedBytes + m_position;
    f.whole = m_endedBytes + std::max(m_maximum, m_position);
    const double seconds = m_sinceFirstByte.isValid() ? static_cast<double>(m_sinceFirstByte.elapsed()) / 1000.0 : 0.0;
    f.bytesPerSecond = seconds > 0 ? static_cast<double>(f.fetched) / seconds : 0.0;
    f.rowsDone = m_rowsDone;
    f.rows = std::max<std::int64_t>(m_form.overallProgress().maximum, 0);
    return f;
}

void TerminalProgress::draw()
{
    if (m_file.isEmpty()) {
        return; // nothing is being fetched yet: the check's own transfers are not the download's
    }
    static_cast<void>(m_resize->resized());
    // "\x1b[K" clears what a longer line before left at the end.
    m_stream << '\r' << line(figures(), m_columns()) << QStringLiteral("\x1b[K");
    m_stream.flush();
    m_sinceDrawn.start();
    m_drawn = true;
}

} // namespace au
