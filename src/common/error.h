#pragma once

#include <QString>

#include <stdexcept>

namespace au {

// Every failure that the platform layer raises. Handlers catch it where the behaviour says they
// do and turn its text into a status line, a row status or a message box; the text is UTF-8.
class Failure : public std::runtime_error {
public:
    explicit Failure(const QString& text)
        : std::runtime_error(text.toStdString())
    {
    }
    explicit Failure(const char* text)
        : std::runtime_error(text)
    {
    }

    [[nodiscard]] QString text() const { return QString::fromUtf8(what()); }
};

// A settings or install file that could not be written; the text names the file's path.
class FileWriteFailure : public Failure {
public:
    using Failure::Failure;
};

// The FTP conversation failed: lost connection, refused command, time-out, local file trouble.
class NetFailure : public Failure {
public:
    using Failure::Failure;
};

// The server sent more bytes of a file than the caller allowed: what it sent is not the file asked for,
// and nothing of it was kept.
class OversizedTransfer : public NetFailure {
public:
    using NetFailure::NetFailure;
};

// The local file of a transfer could not be made or written (a full disk, a read-only file): the
// server and the connection are not to blame, and what the file holds is not worth keeping.
class LocalFileFailure : public NetFailure {
public:
    using NetFailure::NetFailure;
};

// The server answered the control connection, but not with what the command needed.
class FtpReplyFailure : public NetFailure {
public:
    FtpReplyFailure(int code, const QString& text)
        : NetFailure(text)
        , m_code(code)
    {
    }
    [[nodiscard]] int code() const { return m_code; }

private:
    int m_code;
};

// The database refused, lost or never opened the connection; carries the server's own message.
class DbFailure : public Failure {
public:
    DbFailure(unsigned int code, const QString& text)
        : Failure(text)
        , m_code(code)
    {
    }
    [[nodiscard]] unsigned int code() const { return m_code; }

private:
    unsigned int m_code;
};

// A signature, key, digest list or digest did not check out.
class VerifyFailure : public Failure {
public:
    using Failure::Failure;
};

} // namespace au
