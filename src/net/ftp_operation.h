#pragma once

// Inside the FTP client only: what the files that implement FtpClient's calls share (the conversation
// in ftp_client.cpp, TLS in ftp_tls.cpp, the transfers in ftp_transfer.cpp, the publisher's calls in
// ftp_upload.cpp): the guard of one public call and the small helpers of every reply.

#include "common/error.h"
#include "common/gbk_text.h"
#include "net/ftp_client.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>

namespace au::net {

inline QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0);
}

inline QString joinProblems(const QList<QString>& problems)
{
    return problems.join(QStringLiteral("; "));
}

inline QString describe(const FtpReply& reply)
{
    QByteArray lines;
    for (const QByteArray& line : reply.lines) {
        if (!lines.isEmpty()) {
            lines += '\n';
        }
        lines += line;
    }
    return decodeGbk(lines);
}

[[noreturn]] inline void refuse(const FtpReply& reply)
{
    throw FtpReplyFailure(reply.code, describe(reply));
}

inline void checkArgument(QByteArrayView argument)
{
    // A line break would end the command early and let the rest of the argument become a command of
    // its own, so such an argument never reaches the server.
    if (argument.contains('\r') || argument.contains('\n')) {
        throw NetFailure(reason::kInternal,
                         AU_TR("ftp", "An FTP command argument holds a line break; nothing was sent."));
    }
}

// Marks the client busy for one public call. A second call while one waits is refused, except abort(),
// which takes over the conversation and leaves a mark that makes the interrupted call fail.
class FtpClient::Operation {
public:
    explicit Operation(FtpClient& client)
        : m_client(client)
        , m_savedBusy(client.m_busy)
        , m_savedAborting(client.m_aborting)
        , m_savedMark(client.m_operationMark)
    {
        if (client.m_busy) {
            throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is busy with another call."));
        }
        client.m_busy = true;
        client.m_operationMark = client.m_abortCount;
    }

    struct AbortTag {};
    Operation(FtpClient& client, AbortTag)
        : m_client(client)
        , m_savedBusy(client.m_busy)
        , m_savedAborting(client.m_aborting)
        , m_savedMark(client.m_operationMark)
    {
        if (client.m_aborting) {
            throw NetFailure(reason::kInternal, AU_TR("ftp", "The FTP client is aborting already."));
        }
        if (client.m_busy) {
            ++client.m_abortCount;
        }
        client.m_busy = true;
        client.m_aborting = true;
        client.m_operationMark = client.m_abortCount;
    }

    ~Operation()
    {
        m_client.m_busy = m_savedBusy;
        m_client.m_aborting = m_savedAborting;
        m_client.m_operationMark = m_savedMark;
    }

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    FtpClient& m_client;
    bool m_savedBusy;
    bool m_savedAborting;
    std::uint64_t m_savedMark;
};

} // namespace au::net
