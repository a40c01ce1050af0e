#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <optional>

namespace au {

// One more update server that serves the publisher's signed releases (the setting ftp_mirrors). What a
// mirror leaves out is the site's own server's: the port ftp_port, the product folder productdir of
// Davazire.inf, the account ftp_user with ftp_password. A mirror needs no trust of its own, since the
// client verifies every file against the publisher's signature, but its account does cross to it.
struct FtpMirror {
    QByteArray host; // a name or an address; an IPv6 address without its brackets
    std::optional<std::uint16_t> port;
    QByteArray productDir;          // empty, or an absolute FTP path ending in "/"
    std::optional<QByteArray> user; // an account of its own (user@host)
    QByteArray password;            // only with user: ftp_mirror_password_<n>, plain
    bool tls = false;               // ftps://: under TLS whatever ftp_tls says
    QByteArray tlsFingerprint;      // ftp_mirror_tls_fingerprint_<n>: its own certificate, pinned

    bool operator==(const FtpMirror&) const = default;
};

// The mirrors of an ftp_mirrors value, in their order. Entries are separated by commas or blanks, each
// in one of the forms people copy: host, host:port, host/path, [IPv6]:port, ftp://user@host:port/path,
// ftps://host/path; %-escapes (%20) are decoded. A path of "/" alone is no path. Throws Failure naming
// the entry that cannot be read, also for a password written into one: passwords stay scrambled.
[[nodiscard]] QList<FtpMirror> parseFtpMirrors(QByteArrayView text);

} // namespace au
