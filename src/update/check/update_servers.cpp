#include "common/error.h"
#include "common/gbk_text.h"
#include "update/check/update_server.h"
#include "update/deployment/deployment_settings.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/release_check.h"

#include <algorithm>
#include <vector>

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

// The site's own server first, then each mirror: the first that gives a verified release, not older
// than the newest one this installation accepted, is the one the check and the download use. Since
// every file is verified against the publisher's signature, a mirror needs no trust of its own. A server
// being published serves two releases for a moment, so the servers whose release did not verify are
// looked at once more after recheck_wait, on new connections; what fails then is final.
Updater::OfferedRelease Updater::fetchFromServers()
{
    const QList<UpdateServer> servers = updateServers(m_form.ftpHost, m_options.deployment);
    m_serverInUse.clear();
    m_serverUsed.reset();
    m_form.setServerAddress(QStringLiteral("ftp://") + servers.front().address);
    std::vector<PassedOver> passedOver(static_cast<std::size_t>(servers.size()));
    const std::chrono::seconds wait = m_options.deployment.recheckWait;
    bool lookedTwice = false;
    for (int look = 1; look <= 2; ++look) {
        for (qsizetype i = 0; i < servers.size(); ++i) {
            PassedOver& earlier = passedOver[static_cast<std::size_t>(i)];
            if (look == 2 && !earlier.refusedRelease) {
                continue;
            }
            // The connection of the server passed over goes first; the last one failing stays as it
            // ended, as with a single server, and the first is the one the check found.
            if (look > 1 || i > 0) {
                disconnectQuietly();
            }
            try {
                OfferedRelease offered = fetchOfferedRelease(servers[i]);
                m_serverInUse = servers[i].address;
                m_form.setServerAddress(QStringLiteral("ftp://") + m_serverInUse);
                return offered;
            } catch (const VerifyFailure& failure) {
                earlier = {std::current_exception(), failure.reasonCode(), failure.message(), true};
            } catch (const Failure& failure) {
                earlier = {std::current_exception(), failure.reasonCode(), failure.message(), false};
            } catch (const std::exception& failure) {
                earlier = {std::current_exception(), reason::kInternal,
                           Message::plain(QString::fromUtf8(failure.what())), false};
            }
            qCWarning(lcUpdate).noquote() << QStringLiteral("the check passed over the server %1 (look %2): %3")
                                                 .arg(servers[i].address)
                                                 .arg(look)
                                                 .arg(withCode(earlier.code, earlier.reason.english()));
        }
        const bool anyRefused = std::any_of(passedOver.cbegin(), passedOver.cend(),
                                            [](const PassedOver& server) { return server.refusedRelease; });
        if (look == 2 || wait.count() == 0 || !anyRefused) {
            break;
        }
        qCWarning(lcUpdate).noquote() << "no server gave a release that verified; looking once more in" << wait.count()
                                      << "s, in case a server is being published";
        disconnectQuietly();
        pause(wait);
        lookedTwice = true;
    }
    throwEveryServerFailed(servers, passedOver, lookedTwice);
}

void Updater::disconnectQuietly()
{
    if (!m_ftp->connected()) {
        return;
    }
    try {
        m_ftp->quit();
    } catch (const std::exception&) {
        // The next connect starts afresh either way.
    }
}

// The site's own server's reason, then a line for each mirror. A refused release anywhere makes the whole
// a refusal: a server that is down is common, a release that does not verify is the vendor's to hear of.
void Updater::throwEveryServerFailed(const QList<UpdateServer>& servers, const std::vector<PassedOver>& passedOver,
                                     bool lookedTwice)
{
    // A site without mirrors sees its server's failure as it was, type, code and all.
    if (servers.size() == 1 && !lookedTwice) {
        std::rethrow_exception(passedOver.front().failure);
    }
    const auto refused = std::find_if(passedOver.cbegin(), passedOver.cend(),
                                      [](const PassedOver& server) { return server.refusedRelease; });
    const ReasonCode code = refused != passedOver.cend() ? refused->code : passedOver.front().code;
    Message text = passedOver.front().reason;
    for (qsizetype i = 1; i < servers.size(); ++i) {
        const PassedOver& mirror = passedOver[static_cast<std::size_t>(i)];
        text += AU_TR("check", "\nMirror %1: %2").arg(servers[i].address, withCode(mirror.code, mirror.reason));
    }
    if (refused == passedOver.cend()) {
        throw Failure(code, text);
    }
    if (lookedTwice) {
        text = AU_TR("check", "%1 (The release was checked twice, %2 s apart; if the vendor is publishing a release "
                              "right now, check again in a few minutes.)")
                   .arg(text)
                   .arg(QString::number(m_options.deployment.recheckWait.count()));
    }
    throw VerifyFailure(code, text);
}

} // namespace au
