#include "net/ftp_reply.h"

namespace au::net {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The code that opens the line, and the character after it ('\0' when the line is only the code),
// or nothing when the line does not begin with a reply code.
struct LineCode {
    int code = 0;
    char separator = '\0';
};

std::optional<LineCode> lineCode(QByteArrayView line)
{
    if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !isDigit(line[1]) || !isDigit(line[2])) {
        return std::nullopt;
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return LineCode{code, line.size() > 3 ? line[3] : '\0'};
}

bool closesReply(const LineCode& c)
{
    return c.separator == ' ' || c.separator == '\0';
}

} // namespace

QByteArray FtpReply::text() const
{
    QByteArray text;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const std::optional<LineCode> c = lineCode(line);
        const bool prefixed = c && c->code == code && (c->separator == '-' || closesReply(*c));
        if (i > 0) {
            text += '\n';
        }
        text += prefixed ? line.mid(4) : line;
    }
    return text;
}

void FtpReplyParser::feed(QByteArrayView bytes)
{
    while (!bytes.isEmpty() && !m_broken) {
        const qsizetype end = bytes.indexOf('\n');
        const QByteArrayView piece = end < 0 ? bytes : bytes.first(end);
        if (m_partial.size() + piece.size() > kMaxLineLength) {
            m_broken = true;
            m_partial.clear();
            return;
        }
        if (end < 0) {
            m_partial.append(piece);
            return;
        }
        // Most lines arrive whole; only a line split across two reads is copied into the partial buffer.
        if (m_partial.isEmpty()) {
            takeLine(piece);
        } else {
            m_partial.append(piece);
            takeLine(m_partial);
            m_partial.clear();
        }
        bytes = bytes.sliced(end + 1);
    }
}

void FtpReplyParser::takeLine(QByteArrayView line)
{
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    const std::optional<LineCode> c = lineCode(line);
    if (m_open) {
        const bool last = c && c->code == m_open->code && closesReply(*c);
        if (last || m_open->lines.size() < kMaxReplyLines - 1) {
            m_open->lines.append(line.toByteArray());
        }
        if (last) {
            m_ready.push_back(std::move(*m_open));
            m_open.reset();
        }
        return;
    }
    if (!c) {
        return;
    }
    if (c->separator == '-') {
        m_open = FtpReply{c->code, {line.toByteArray()}};
    } else if (closesReply(*c)) {
        m_ready.push_back(FtpReply{c->code, {line.toByteArray()}});
    }
}

std::optional<FtpReply> FtpReplyParser::next()
{
    if (m_ready.empty()) {
        return std::nullopt;
    }
    FtpReply reply = std::move(m_ready.front());
    m_ready.pop_front();
    return reply;
}

} // namespace au::net
