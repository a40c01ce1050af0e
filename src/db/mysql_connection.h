#pragma once

#include "common/c_deleter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

// The handle type of MariaDB Connector/C and its clean-up function, declared here as the client
// library's header declares them, so that users of the connection need not see that header; only this
// folder holds a handle. Where both declarations meet, the compiler holds them to each other.
struct st_mysql;
extern "C" void mysql_close(st_mysql* sock); // NOLINT(readability-identifier-naming): the library's name

namespace au::db {

struct ConnectionSettings {
    QByteArray server; // empty: this machine, over TCP so that the port still counts
    QByteArray database;
    QByteArray user;
    QByteArray password;
    std::int32_t port = 3306; // 0: 3306
};

// How the connection protects itself, set once per deployment rather than read from Davazire.inf.
struct ConnectionSecurity {
    // Seconds that one read or write on the socket may wait before the statement fails; 0 waits for
    // ever. A stalled server otherwise holds the client for good. executeUnbounded lifts the read
    // time-out for an update script, and queryFirstFieldAfterWait adds a statement's own wait to it.
    unsigned ioTimeoutSeconds = 300;
    // Encrypts the connection and refuses a server that cannot. Off by default: the product's servers
    // mostly run without certificates.
    bool tls = false;
    // The certificate authorities (a PEM file) that the server's certificate must chain to; empty: the
    // system's. Only read when the certificate is verified.
    QByteArray tlsCaFile;
    // Whether the server's certificate must verify against them, host name included. Without it the
    // connection is encrypted but anybody on the path can stand in for the server.
    bool tlsVerify = true;
};

using ConnectionHandle = std::unique_ptr<st_mysql, CDeleter<&mysql_close>>;

// One connection to the product's MySQL server through MariaDB Connector/C. LOAD DATA LOCAL is always
// refused, so that a server, or something posing as one, can never ask for a file of this machine; nor
// can it ask for the password in clear unless the connection is TLS to a certificate that verified. Texts travel as
// bytes without conversion: the session character set is latin1, so GBK bytes land in the product's latin1 columns
// exactly as the product's own client stores them. Every failure throws DbFailure with the library's or the server's
// own message.
class MySqlConnection {
public:
    struct Parameter {
        QByteArray name;
        // Text bytes, a date-time bound as DATETIME (an invalid one as NULL), or NULL.
        std::variant<QByteArray, QDateTime, std::monostate> value;
    };

    void setConnectTimeout(unsigned seconds) { m_connectTimeout = seconds; }
    void setSettings(const ConnectionSettings& settings) { m_settings = settings; }
    // Takes effect at the next open.
    void setSecurity(const ConnectionSecurity& security) { m_security = security; }
    [[nodiscard]] const ConnectionSecurity& security() const { return m_security; }
    [[nodiscard]] const ConnectionSettings& settings() const { return m_settings; }

    // Opens with the last assigned settings; does nothing when already open.
    void open();
    void close() noexcept { m_handle.reset(); }
    [[nodiscard]] bool isOpen() const { return m_handle != nullptr; }
    // Whether a statement may reopen a connection that the server closed or lost. Off while a
    // transaction is open: a reopened session would run the rest of it outside the transaction.
    void setReopenAllowed(bool allowed) { m_reopenAllowed = allowed; }
    [[nodiscard]] bool reopenAllowed() const { return m_reopenAllowed; }

    // Counts the sessions opened so far. What the server keeps per session (a named lock) is gone when
    // this number has changed, since every reopen is a new session.
    [[nodiscard]] std::uint64_t sessionNumber() const { return m_sessions; }
    // Whether the open session runs over TLS.
    [[nodiscard]] bool encrypted() const;

    // Each of the following first opens a closed connection, or reopens one that the server has closed
    // or lost since its last use, with the last assigned settings and time-out.

    // A command text of one or more statements. A failure of any statement, not only the first, fails
    // the whole text; the server runs none of the statements after it, and the connection stays usable.
    void execute(QByteArrayView commandText);
    // The same without the read time-out: a migration of a large table may rightly keep the server
    // silent for longer than any ordinary statement. The time-out is back for the next statement.
    void executeUnbounded(QByteArrayView commandText);
    // executeUnbounded that counts, in completed, the statements of the text that the server finished:
    // when one fails, completed tells how many went before it.
    void executeUnboundedCounting(QByteArrayView commandText, std::size_t& completed);
    // The first row of a statement with named parameters (as executeWithParameters binds them), each
    // field as bytes, nothing for NULL; nothing when there is no row.
    [[nodiscard]] std::optional<QList<std::optional<QByteArray>>>
    queryRowWithParameters(QByteArrayView sqlWithNamedParameters, const QList<Parameter>& parameters);
    // queryFirstField for a statement that the server answers only after waiting up to wait (GET_LOCK):
    // the read time-out counts from the end of that wait.
    [[nodiscard]] std::optional<QByteArray> queryFirstFieldAfterWait(QByteArrayView sql, std::chrono::seconds wait);
    // The first field of the first row as bytes; nothing for NULL or when there is no row.
    [[nodiscard]] std::optional<QByteArray> queryFirstField(QByteArrayView sql);
    // A statement with named parameters (":version_id"), prepared with "?" marks and run with the
    // values bound to them; the values never become part of the statement's text.
    void executeWithParameters(QByteArrayView sqlWithNamedParameters, const QList<Parameter>& parameters);

private:
    st_mysql* ready();
    void runCommandText(QByteArrayView commandText, std::size_t* completed);
    std::optional<QList<std::optional<QByteArray>>> runWithParameters(QByteArrayView sqlWithNamedParameters,
                                                                      const QList<Parameter>& parameters, bool readRow);
    // Runs step with the read time-out set to seconds (0: none), then sets the deployment's back.
    template <typename Step> auto withReadTimeout(unsigned seconds, const Step& step);

    ConnectionSettings m_settings;
    ConnectionSecurity m_security;
    unsigned m_connectTimeout = 0;
    ConnectionHandle m_handle;
    std::uint64_t m_sessions = 0;
    bool m_reopenAllowed = true;
};

} // namespace au::db
