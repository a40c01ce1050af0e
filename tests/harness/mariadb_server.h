#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace au::test {

// A real MariaDB server for the tests of one program: a fresh data folder in a temporary folder,
// mariadbd on 127.0.0.1 and a free port, a test account with a password, grants on. It starts on the
// first call of shared() and stops when the program ends; the server also dies with the test program
// if that is killed, so no server outlives a run.
class MariaDbServer {
public:
    // The server of this test program, started on first use. A server that cannot start fails the
    // calling test with the server's own log and throws.
    [[nodiscard]] static MariaDbServer& shared();

    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;
    ~MariaDbServer();

    [[nodiscard]] static QByteArray host() { return QByteArrayLiteral("127.0.0.1"); }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // An account that may do anything on every database, reached over TCP with a password.
    [[nodiscard]] static QByteArray user() { return QByteArrayLiteral("au_tester"); }
    [[nodiscard]] static QByteArray password() { return QByteArrayLiteral("Pw-of-au_tester 1"); }

    // A new, empty database with a name no other test of the run uses.
    [[nodiscard]] QByteArray createDatabase();
    void dropDatabase(const QByteArray& name);

    // Runs SQL as the server's administrator over its Unix socket, with latin1 on the session so that
    // bytes pass unchanged, and returns the output: one line per row, fields separated by tabs, no
    // column names. Fails the calling test with the client's message, and returns nothing, when the SQL
    // fails. Read texts back with HEX() to compare bytes.
    QByteArray admin(const QByteArray& sql, const QByteArray& database = {});

    // The connection ids of the test account's sessions, for KILL.
    [[nodiscard]] QList<QByteArray> sessionsOfTestUser();

    // The server offers TLS with a throwaway certificate for 127.0.0.1, made by the openssl program
    // when the server starts. caFile() holds the authority that signed it; otherCaFile() one that did
    // not, which a verifying client must refuse.
    [[nodiscard]] QString caFile() const { return m_folder.filePath(QStringLiteral("ca.pem")); }
    [[nodiscard]] QString otherCaFile() const { return m_folder.filePath(QStringLiteral("other-ca.pem")); }
    // The server's own folder for temporary tables and files, as its tmpdir.
    [[nodiscard]] QString tmpdir() const { return m_folder.filePath(QStringLiteral("tmp")); }
    // The server's own certificate for 127.0.0.1 and its key, for a stand-in that answers as this server.
    [[nodiscard]] QString serverCertificateFile() const { return m_folder.filePath(QStringLiteral("server-cert.pem")); }
    [[nodiscard]] QString serverKeyFile() const { return m_folder.filePath(QStringLiteral("server-key.pem")); }

    // Stops the server process (SIGSTOP) until resume(): it keeps its sockets open and answers nothing,
    // as a stalled server does.
    void pause();
    void resume();

private:
    MariaDbServer();
    bool startOn(std::uint16_t port);
    bool makeCertificates();
    void stop() noexcept;

    QTemporaryDir m_folder;
    QString m_socket;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    int m_databases = 0;
};

} // namespace au::test
