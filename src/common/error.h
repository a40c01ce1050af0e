#pragma once

#include "common/message.h"
#include "common/reason_code.h"

#include <QString>

#include <stdexcept>

namespace au {

// Every failure that the platform layer raises. Handlers catch it where the behaviour says they
// do and turn it into a status line, a row status or a message box. A failure of our own carries a
// reason code (reason_code.h) and its message in English and in the reader's language: the surface
// shows shown(), the log writes logged(), and the two share the code, so that a screenshot leads to
// its log line. what() and text() are the English text without the code.
class Failure : public std::runtime_error {
public:
    explicit Failure(const QString& text)
        : std::runtime_error(text.toStdString())
        , m_message(Message::plain(text))
    {
    }
    explicit Failure(const char* text)
        : Failure(QString::fromUtf8(text))
    {
    }
    Failure(ReasonCode code, const Message& message)
        : std::runtime_error(message.english().toStdString())
        , m_code(code)
        , m_message(message)
    {
    }

    [[nodiscard]] QString text() const { return QString::fromUtf8(what()); }
    [[nodiscard]] ReasonCode reasonCode() const { return m_code; }
    [[nodiscard]] const Message& message() const { return m_message; }
    // The reason for a person: in the reader's language, the code in front.
    [[nodiscard]] QString shown() const { return withCode(m_code, m_message.shown()); }
    // The reason for the log: in English, the same code in front.
    [[nodiscard]] QString logged() const { return withCode(m_code, m_message.english()); }
    // The message with the code in front in both languages, for a reason kept beyond the failure.
    [[nodiscard]] Message coded() const { return withCode(m_code, m_message); }

private:
    ReasonCode m_code;
    Message m_message;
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
        : NetFailure(reason::kFtpRefused, Message::plain(text))
        , m_code(code)
    {
    }
    FtpReplyFailure(int code, ReasonCode reason, const Message& message)
        : NetFailure(reason, message)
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
        : Failure(reason::kDb, Message::plain(text))
        , m_code(code)
    {
    }
    DbFailure(unsigned int code, ReasonCode reason, const Message& message)
        : Failure(reason, message)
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

// The message of any failure: ours as it is, one of a library in its own words.
[[nodiscard]] inline Message messageOf(const std::exception& failure)
{
    if (const auto* ours = dynamic_cast<const Failure*>(&failure)) {
        return ours->message();
    }
    return Message::plain(QString::fromUtf8(failure.what()));
}

// The reason of any failure for a person, its code in front; and the same for the log, in English.
[[nodiscard]] inline Message codedMessageOf(const std::exception& failure)
{
    if (const auto* ours = dynamic_cast<const Failure*>(&failure)) {
        return ours->coded();
    }
    return Message::plain(QString::fromUtf8(failure.what()));
}

} // namespace au
