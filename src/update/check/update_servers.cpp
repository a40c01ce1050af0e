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
    return (name.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(name) : name) + QLatin1Char(':') +
           QString::number(port);
}

} // namespace

QList<UpdateServer> updateServers(const QByteArray& primaryHost, const DeploymentSettings& deployment)
{
    QList<UpdateServer> servers;
    UpdateServer primary;
    primary.host = primaryHost;
    primary.port = deployment.ftpPort;
    primary.user = deployment.ftpUser;
    primary.password = deployment.ftpPassword;
    primary.tls = deployment.ftpTls;
    primary.address = decodeGbk(primaryHost);
    servers.append(primary);
    for (const FtpMirror& mirror : deployment.ftpMirrors) {
        UpdateServer server;
        server.host = mirror.host;
        server.port = mirror.port.value_or(deployment.ftpPort);
        server.user = mirror.user.value_or(deployment.ftpUser);
        server.password = mirror.user ? mirror.password : deployment.ftpPassword;
        server.productDir = mirror.productDir;
        server.tls = deployment.ftpTls;
        if (mirror.tls && server.tls.mode == net::FtpTlsOptions::Mode::Off) {
            server.tls.mode = net::FtpTlsOptions::Mode::Required;
        }
        server.tls.fingerprint = mirror.tlsFingerprint;
        server.mirror = true;
        server.address = addressOf(server.host, server.port, deployment.ftpPort);
        servers.append(server);
    }
    return servers;
}

} // namespace au
