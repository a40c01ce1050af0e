#pragma once

// Inside the FTP client only: the guard of one public call, shared by the files that implement
// FtpClient's calls.

#include "common/error.h"
#include "net/ftp_client.h"

namespace au::net {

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
