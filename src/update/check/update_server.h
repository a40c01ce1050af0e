#pragma once

#include "net/ftp_client.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace au {

struct DeploymentSettings;

// One server the check may take the release from: the site's own (Davazire.inf's update) or a mirror,
// with everything a connection to it needs.
struct UpdateServer {
    QByteArray host;
    std::uint16_t port = 21;
    QByteArray user;
    QByteArray password;
    QByteArray productDir; // empty: productdir of Davazire.inf
    net::FtpTlsOptions tls;
    bool mirror = false;
    // How the window and the command line name it: the host, with ":port" when the port is not the
    // site's ftp_port (so the site's own server is always its bare host).
    QString address;
};

// The site's own server first, then each mirror in the order of ftp_mirrors. A mirror is never reached
// with less protection than the site's own server: ftp:// keeps ftp_tls, ftps:// asks for TLS also when
// ftp_tls is off. The authorities of ftp_tls_ca serve every server; the pinned certificate of
// ftp_tls_fingerprint is the site's own server's, so a mirror is pinned only by its own.
[[nodiscard]] QList<UpdateServer> updateServers(const QByteArray& primaryHost, const DeploymentSettings& deployment);

} // namespace au
