#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <optional>

namespace au {

// How a server is reached: an FTP server (ftp://, ftps:// or a bare host), a web server or CDN over
// https://, or a folder (file://: a USB stick, a mounted share) that holds the product folder as the
// publisher writes it.
enum class SourceKind { Ftp, Https, Folder };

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
    SourceKind kind = SourceKind::Ftp;

    bool operator==(const FtpMirror&) const = default;
};

// The mirrors of an ftp_mirrors value, in their order. Entries are separated by commas or blanks, each
// in one of the forms people copy: host, host:port, host/path, [IPv6]:port, ftp://user@host:port/path,
// ftps://host/path, https://host:port/path/ (a web server; no account), file:///path/ (a folder: its
// path is the product folder); %-escapes (%20) are decoded. A path of "/" alone is no path (but for a
// folder, where it is the path). Throws Failure naming the entry that cannot be read, also for a password
// written into one: passwords stay scrambled.
[[nodiscard]] QList<FtpMirror> parseFtpMirrors(QByteArrayView text);

// The update server of Davazire.inf's update when it is written as an https:// or file:// address, in
// the forms ftp_mirrors reads; nothing for anything else, which names an FTP host as it always has.
// Throws Failure (E-SETTING) for such an address that cannot be read.
[[nodiscard]] std::optional<FtpMirror> parseUpdateAddress(QByteArrayView text);

} // namespace au
