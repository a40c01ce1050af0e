#pragma once

#include "net/ftp_client.h"
#include "update/deployment/ftp_mirrors.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace au {

struct DeploymentSettings;

// One server the check may take the release from: the site's own (Davazire.inf's update) or a mirror,
// with everything a connection to it needs.
struct UpdateServer {
    SourceKind kind = SourceKind::Ftp;
    QByteArray host; // empty for a folder
    std::uint16_t port = 21;
    QByteArray user;
    QByteArray password;
    QByteArray productDir; // empty: productdir of Davazire.inf; a folder's own path for a folder
    net::FtpTlsOptions tls;
    bool mirror = false;
    // How the window and the command line name it: the host, with ":port" when the port is not the
    // site's ftp_port (so the site's own server is always its bare host).
    QString address;
};

// The site's own server first (Davazire.inf's update: an FTP host, or an https:// or file:// address),
// then each mirror in the order of ftp_mirrors. A mirror is never reached
// with less protection than the site's own server: ftp:// keeps ftp_tls, ftps:// asks for TLS also when
// ftp_tls is off. The authorities of ftp_tls_ca serve every server; the pinned certificate of
// ftp_tls_fingerprint is the site's own server's, so a mirror is pinned only by its own. A web server
// is always under TLS, on port 443 unless its address names one, and is shown by its address.
[[nodiscard]] QList<UpdateServer> updateServers(const QByteArray& primaryHost, const DeploymentSettings& deployment);

} // namespace au
