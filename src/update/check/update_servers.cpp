/*
 * Turns the site's settings into the ordered list of servers a check may try, the primary first
 * and the mirrors after it in their configured order. An https or folder address goes through one
 * helper whether it names the primary or a mirror, while FTP entries are filled in place and
 * inherit from the site's settings what they leave out. Display addresses are built along the way
 * and show a port only where it differs from the usual one.
 */
#include "common/gbk_text.h"
#include "update/check/update_server.h"
#include "update/deployment/deployment_settings.h"

namespace au {

namespace {

QString addressOf(const QByteArray& host, std::uint16_t port, std::uint16_t usualPort)
{
    const QString name = decodeGbk(host);
    if (port == usualPort) {
        return name;
    }
    // A name with a colon in it is bracketed so that the port stays readable: with usual port 21,
    // host ::1 on port 2121 becomes [::1]:2121, while on port 21 it stays ::1.
    return (name.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(name) : name) + QLatin1Char(':') +
           QString::number(port);
}

// A web server or a folder, as an address names it; the account of the FTP servers does not go there.
UpdateServer addressedServer(const FtpMirror& entry, const DeploymentSettings& deployment, bool mirror)
{
    UpdateServer server;
    server.kind = entry.kind;
    server.mirror = mirror;
    server.productDir = entry.productDir;
    // A folder needs no connection, so host, account and TLS keep their defaults.
    if (entry.kind == SourceKind::Folder) {
        server.address = QStringLiteral("file://") + decodeGbk(entry.productDir);
        return server;
    }
    server.host = entry.host;
    server.port = entry.port.value_or(443);
    server.tls.mode = net::FtpTlsOptions::Mode::Required;
    server.tls.caFile = deployment.ftpTls.caFile;
    server.tls.fingerprint = mirror ? entry.tlsFingerprint : deployment.ftpTls.fingerprint;
    server.address = QStringLiteral("https://") + addressOf(server.host, server.port, 443) +
                     (entry.productDir.isEmpty() ? QStringLiteral("/") : decodeGbk(entry.productDir));
    return server;
}

} // namespace

QList<UpdateServer> updateServers(const QByteArray& primaryHost, const DeploymentSettings& deployment)
{
    QList<UpdateServer> servers;
    if (const std::optional<FtpMirror> address = parseUpdateAddress(primaryHost)) {
        servers.append(addressedServer(*address, deployment, false));
    } else {
        UpdateServer primary;
        primary.host = primaryHost;
        primary.port = deployment.ftpPort;
        primary.user = deployment.ftpUser;
        primary.password = deployment.ftpPassword;
        primary.tls = deployment.ftpTls;
        primary.address = decodeGbk(primaryHost);
        servers.append(primary);
    }
    for (const FtpMirror& mirror : deployment.ftpMirrors) {
        if (mirror.kind != SourceKind::Ftp) {
            servers.append(addressedServer(mirror, deployment, true));
            continue;
        }
        UpdateServer server;
        server.host = mirror.host;
        server.port = mirror.port.value_or(deployment.ftpPort);
        server.user = mirror.user.value_or(deployment.ftpUser);
        // The password follows the user: a mirror naming its own user never gets the site's
        // password, even when its own is empty.
        server.password = mirror.user ? mirror.password : deployment.ftpPassword;
        server.productDir = mirror.productDir;
        server.tls = deployment.ftpTls;
        // Only Off is raised; a stricter mode copied from the site stays as it is.
        if (mirror.tls && server.tls.mode == net::FtpTlsOptions::Mode::Off) {
            server.tls.mode = net::FtpTlsOptions::Mode::Required;
        }
        // Replaces the site's pin copied with the TLS settings above, which would not match a
        // mirror's own certificate.
        server.tls.fingerprint = mirror.tlsFingerprint;
        server.mirror = true;
        server.address = addressOf(server.host, server.port, deployment.ftpPort);
        servers.append(server);
    }
    return servers;
}

} // namespace au
