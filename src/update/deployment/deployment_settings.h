#pragma once

#include "common/log_file.h"
#include "db/descramble.h"
#include "db/mysql_connection.h"
#include "net/ftp_client.h"
#include "update/deployment/ftp_mirrors.h"

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace au {

// How one site reaches its update server, and the keys of its deployment. Read from autoupdate.ini
// beside the executable (section "deployment"); each key is overridden by the environment variable
// AUTOUPDATE_ + the key in upper case; the defaults were set when the program was built.
struct DeploymentSettings {
    QByteArray ftpUser;
    QByteArray ftpPassword; // plain; scrambled in the file, plain in the environment; never logged
    std::uint16_t ftpPort = 21;
    bool ftpPassive = false;
    net::FtpTlsOptions ftpTls; // ftp_tls, ftp_tls_ca (relative to the folder), ftp_tls_fingerprint
    // ftp_mirrors: the servers the check tries, in order, after the site's own one; each mirror's own
    // password (ftp_mirror_password_<n>, scrambled in the file) and pinned certificate
    // (ftp_mirror_tls_fingerprint_<n>), n counting the mirrors from 1.
    QList<FtpMirror> ftpMirrors;
    QByteArray defaultHost;
    QByteArray publicKey; // the base64 line of a minisign public key; empty trusts no release
    ScrambleKey scrambleKey{};
    // The database connection's time-out and TLS: db_timeout (seconds, 0 for none), db_tls (0 or 1),
    // db_tls_ca (a PEM file; empty: the system's authorities), db_tls_verify (0 or 1).
    db::ConnectionSecurity database;
    // db_lock_wait: how long an update waits for another client's migration of the same database
    // before its script rows fail.
    std::chrono::seconds migrationLockWait{600};
    // recheck_wait: how long the check waits before it looks once more at a release that did not verify,
    // which is what a server half-way through publishing serves; 0 refuses at once.
    std::chrono::seconds recheckWait{3};
    // ftp_timeout: how long the connect, the greeting, each reply and a data connection may take, and
    // how long a transfer may move fewer than a few bytes a second, before the server counts as gone; a
    // server's part of the check ends after kCheckDeadlineTimeouts times it, whatever its replies do.
    std::chrono::seconds ftpTimeout{30};
    static constexpr int kCheckDeadlineTimeouts = 10;
    static constexpr int kMaxFtpTimeout = 3600;
    // ftp_sessions: how many control connections to the server fetch files at once, each logged in as
    // the check's connection is and taking the next planned file; 1 fetches one file after another over
    // the check's connection alone.
    int ftpSessions = kDefaultFtpSessions;
    static constexpr int kDefaultFtpSessions = 4;
    static constexpr int kMaxFtpSessions = 16;
    // language: the language of the texts people read, "auto" (the desktop's), "zh_CN" or "en".
    QString language = QStringLiteral("auto");
    // max_rate: the bytes per second that all data transfers of the check and the download read
    // together, at most; 0 for no cap.
    std::int64_t maxRate = 0;

    // log_level (debug, info, warning) and log (file, journal, syslog): what the log keeps and where it
    // goes.
    LogOptions log{LogOptions::Level::Info, LogOptions::Destination::File};

    // Every FTP password of the site (its own server's and the mirrors'), for the log's masking.
    [[nodiscard]] QList<QByteArray> ftpPasswords() const;

    // Throws Failure naming the setting when a value is unusable (a port that is not a number from 1 to
    // 65535, a scramble key that is not 16 hexadecimal digits): a site must not run on a guess. The
    // reason begins with where the value came from: "<path of autoupdate.ini> line N" or "the
    // environment variable AUTOUPDATE_<KEY>".
    [[nodiscard]] static DeploymentSettings
    load(const QString& appDir, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
};

// The log's settings alone, for the start of a run, before the log that must record the rest exists: a
// value that load() would refuse gives the default here (load() then refuses it, and the log has it).
[[nodiscard]] LogOptions readLogOptions(const QString& appDir, const QProcessEnvironment& environment);

// A rate as curl's --limit-rate takes it: a whole number of bytes per second, or of KiB, MiB or GiB per
// second with the suffix k, m or g in either case ("200k", "2M"). Nothing for any other text, and for
// a rate beyond what 63 bits hold.
[[nodiscard]] std::optional<std::int64_t> parseByteRate(QByteArrayView text);

} // namespace au
