#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <deque>
#include <optional>

namespace au::net {

// One complete reply of the control connection: its three-digit code and every line as it arrived,
// without the line end ("250-first", " middle", "250 last").
struct FtpReply {
    int code = 0;
    QList<QByteArray> lines;

    // The reply's own words: each line without its code prefix, joined by line feeds.
    [[nodiscard]] QByteArray text() const;

    [[nodiscard]] bool isPreliminary() const { return code >= 100 && code < 200; }
    [[nodiscard]] bool isPositive() const { return code >= 200 && code < 300; }
};

// Cuts the byte stream of a control connection into replies as the bytes arrive, so that the client
// never waits for more than the reply it needs. Lines may end in CR LF or a bare LF. A multi-line reply
// opens with "123-" and closes with the first line that begins with the same code and a blank; lines
// outside a reply that do not begin with a code are noise and are dropped.
class FtpReplyParser {
public:
    void feed(QByteArrayView bytes);
    [[nodiscard]] std::optional<FtpReply> next();
    [[nodiscard]] bool hasReply() const { return !m_ready.empty(); }
    // Complete replies fed but not yet taken.
    [[nodiscard]] qsizetype queued() const { return static_cast<qsizetype>(m_ready.size()); }

    // A line longer than kMaxLineLength breaks the stream: no real server sends one, and waiting for its
    // end could last for ever. The parser then takes no more bytes; the replies completed before it can
    // still be taken, but the conversation cannot go on.
    [[nodiscard]] bool broken() const { return m_broken; }

    // A server may send without end; a reply is never allowed to hold more than this, so that memory
    // stays bounded. A multi-line reply drops middle lines past the limit.
    static constexpr qsizetype kMaxLineLength = 8 * 1024;
    static constexpr qsizetype kMaxReplyLines = 1024;

private:
    void takeLine(QByteArrayView line);

    QByteArray m_partial;
    bool m_broken = false;
    std::optional<FtpReply> m_open;
    std::deque<FtpReply> m_ready;
};

} // namespace au::net
