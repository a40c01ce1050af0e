/*
 * Resolves what a publishing command needs from its command line and the optional settings file.
 * The constructor loads both once; the const methods then look at the option first and the setting
 * second, and end in a default, an empty result or a UsageError. The product method also weighs
 * which product the folder's present release is signed for. For uploads, uploadRequests takes the
 * servers from an address or from the settings and passes them through requestFor, which merges
 * the options with the server's own settings.
 */
#include "publish_context.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "signing.h"
#include "verify/release_statement.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>

#include <chrono>
#include <cstdint>
#include <iostream>

namespace au::publish {

namespace {

// Command-line bytes are read in the local encoding; product paths go through shown instead, which
// reads them as GBK.
QString text(const std::string& bytes)
{
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString shown(QByteArrayView bytes)
{
    return decodeGbk(bytes);
}

// An empty result does not switch the settings off: loadPublisherSettings then tries the default
// file.
std::optional<fs::path> settingsFileOf(const CommandLine& line)
{
    if (const auto file = line.value("--settings")) {
        return fs::path(*file);
    }
    return std::nullopt;
}

} // namespace

// m_line must stay declared before m_settings. Members are initialised in declaration order, and
// the settings file is looked up through m_line because the parameter has been moved from by then.
PublishContext::PublishContext(CommandLine line)
    : m_line(std::move(line))
    , m_settings(loadPublisherSettings(settingsFileOf(m_line)))
{
}

// A folder given on the command line stays relative to the current folder, while folder= was
// already resolved against the settings file's folder. The same holds for the key, history and
// public key paths below.
fs::path PublishContext::productFolder(const std::optional<std::string>& given) const
{
    if (given) {
        return fs::path(*given);
    }
    if (m_settings && m_settings->folder) {
        return *m_settings->folder;
    }
    throw UsageError(
        QStringLiteral("%1 needs the product folder: give it, or folder= in [product] of the settings file")
            .arg(text(m_line.command)));
}

fs::path PublishContext::keyFile() const
{
    if (const auto key = m_line.value("--key")) {
        return fs::path(*key);
    }
    if (m_settings && m_settings->key) {
        return *m_settings->key;
    }
    throw UsageError(
        QStringLiteral("%1 needs --key (or key= in [product] of the settings file)").arg(text(m_line.command)));
}

std::int64_t PublishContext::expiresAt() const
{
    std::string expires = kDefaultExpiry;
    if (const auto given = m_line.value("--expires")) {
        expires = *given;
    } else if (m_settings && m_settings->expires) {
        expires = *m_settings->expires;
    }
    // Default, option and setting all pass through this one check. The current time is the
    // starting point of a span such as 90d, so two calls can give different results.
    return expiryTime("--expires", expires, QDateTime::currentSecsSinceEpoch());
}

std::optional<fs::path> PublishContext::history() const
{
    if (const auto given = m_line.value("--history")) {
        return fs::path(*given);
    }
    return m_settings ? m_settings->history : std::nullopt;
}

// With fromSettings false, rollout_days= is passed over and only the options can produce a
// rollout.
std::optional<verify::Rollout> PublishContext::rollout(bool fromSettings) const
{
    std::optional<std::string> days = m_line.value("--rollout-days");
    if (!days && fromSettings && m_settings) {
        days = m_settings->rolloutDays;
    }
    // --critical alone is enough for a rollout; days then keeps the default of verify::Rollout.
    if (!days && !m_line.flag("--critical")) {
        return std::nullopt;
    }
    verify::Rollout rollout;
    if (days) {
        // Both 0 and kMaxRolloutDays are accepted. The digits-only test refuses a signed spelling
        // such as "+7", whatever strictInteger makes of it.
        const std::optional<std::int32_t> number = strictInteger(QByteArray::fromStdString(*days));
        if (!number || *number < 0 || *number > verify::kMaxRolloutDays ||
            days->find_first_not_of("0123456789") != std::string::npos) {
            throw UsageError(
                QStringLiteral("--rollout-days (rollout_days=) must be a number of days from 0 to %1, not \"%2\"")
                    .arg(verify::kMaxRolloutDays)
                    .arg(text(*days)));
        }
        rollout.days = *number;
    }
    rollout.critical = m_line.flag("--critical");
    return rollout;
}

// Unlike the secret key, the public key is optional here: without option and setting the result is
// empty, not an error. The file is read anew at each call.
std::optional<QByteArray> PublishContext::publicKey() const
{
    if (const auto given = m_line.value("--public-key")) {
        return readWholeFile(fs::path(*given));
    }
    if (m_settings && m_settings->publicKey) {
        return readWholeFile(*m_settings->publicKey);
    }
    return std::nullopt;
}

QByteArray PublishContext::product(const fs::path& folder, const std::function<void(const QString&)>& say) const
{
    // Read before --product is looked at, because a change of product has to be noticed in that
    // case too.
    const std::optional<QByteArray> current = currentProductOf(folder);
    if (const auto given = m_line.value("--product")) {
        const QByteArray product = verify::productPathOf(QByteArray::fromStdString(*given));
        // An explicit --product may move the folder to another product, so a mismatch is only
        // reported through say and the new product is returned. The comparison uses the result of
        // productPathOf, not the option as typed.
        if (current && *current != product) {
            say(QStringLiteral("Note: %1 was signed for the product %2 until now; sites whose productdir is /%2/ "
                               "refuse the release signed for %3.")
                    .arg(displayPath(folder), shown(*current), shown(product)));
        }
        return product;
    }
    if (m_settings && m_settings->product) {
        const QByteArray product = verify::productPathOf(QByteArray::fromStdString(*m_settings->product));
        // Here the same mismatch stops the command: nobody asked for a move on the command line,
        // and the sites of the present product would refuse the release.
        if (current && *current != product) {
            throw Failure(
                QStringLiteral("The settings file %1 names the product %2, but the release in %3 is signed "
                               "for %4; sites whose productdir is /%4/ would refuse a release for %2. "
                               "Correct path= in the settings file, or give --product to move the product")
                    .arg(displayPath(m_settings->file), shown(product), displayPath(folder), shown(*current)));
        }
        return product;
    }
    if (current) {
        return *current;
    }
    throw UsageError(QStringLiteral("%1 holds no signed release yet, so its first release needs --product: the product "
                                    "folder on the update server as sites set productdir in Davazire.inf, for "
                                    "example --product /qmxt_autoupdate/yaodian/ (or path= in [product] of the "
                                    "settings file)")
                         .arg(displayPath(folder)));
}

// Options count for every server alike: with three servers in the settings, one --tls-ca replaces
// the tls_ca= of all three.
UploadRequest PublishContext::requestFor(const ServerSettings& server, const fs::path& folder) const
{
    UploadRequest request;
    request.name = server.name;
    request.productFolder = folder;
    request.target = parseUploadUrl(server.address);
    const std::string tls = m_line.value("--tls").value_or(server.tls.value_or("off"));
    if (tls == "explicit" || tls == "required") {
        request.tls.mode = tls == "explicit" ? net::FtpTlsOptions::Mode::Explicit : net::FtpTlsOptions::Mode::Required;
    } else if (tls != "off") {
        throw UsageError(QStringLiteral("--tls must be off, explicit or required, not \"%1\"").arg(text(tls)));
    }
    const std::optional<fs::path> ca =
        m_line.value("--tls-ca") ? std::optional(fs::path(*m_line.value("--tls-ca"))) : server.tlsCa;
    const std::optional<std::string> fingerprint =
        m_line.value("--tls-fingerprint") ? m_line.value("--tls-fingerprint") : server.tlsFingerprint;
    if (ca) {
        request.tls.caFile = displayPath(*ca);
    }
    if (fingerprint) {
        request.tls.fingerprint = normalisedFingerprint(*fingerprint);
    }
    // Tested on the merged values, so tls_ca= in the settings combined with --tls off is refused
    // too, instead of the certificate being dropped without a word.
    if ((ca || fingerprint) && request.tls.mode == net::FtpTlsOptions::Mode::Off) {
        throw UsageError(QStringLiteral("--tls-ca and --tls-fingerprint need --tls explicit or required"));
    }
    // The option can only switch passive on; it cannot undo passive=1 of the settings. --mirror
    // combines with the server's mirror mark in the same way.
    request.passive = m_line.flag("--passive") || server.passive;
    if (const std::optional<std::string> timeout = m_line.value("--timeout")) {
        const std::optional<std::int32_t> seconds = strictInteger(QByteArray::fromStdString(*timeout));
        // 1 and 3600 pass, 0 and 3601 do not. Without the option the request keeps the default
        // timeout of UploadRequest.
        if (!seconds || *seconds < 1 || *seconds > 3600) {
            throw UsageError(
                QStringLiteral("--timeout must be a number of seconds from 1 to 3600, not \"%1\"").arg(text(*timeout)));
        }
        request.timeout = std::chrono::seconds(*seconds);
    }
    request.publicKey = publicKey();
    request.mirror = server.mirror || m_line.flag("--mirror");
    request.passwordFile = m_line.value("--password-file") ? std::optional(fs::path(*m_line.value("--password-file")))
                                                           : server.passwordFile;
    request.removal.deleteOthers = m_line.flag("--delete");
    for (const std::string& path : m_line.list("--delete-file")) {
        request.removal.named.insert(QByteArray::fromStdString(path));
    }
    request.checkOnly = m_line.flag("--check");
    return request;
}

std::vector<UploadRequest> PublishContext::uploadRequests(const fs::path& folder,
                                                          const std::optional<std::string>& address) const
{
    std::vector<UploadRequest> requests;
    // An address bypasses the [server] sections, even one that names the same server: their tls,
    // password_file and passive do not apply. The options and public_key= still do, and the
    // request is a mirror only with --mirror.
    if (address) {
        ServerSettings server;
        server.name = text(*address);
        server.address = *address;
        requests.push_back(requestFor(server, folder));
        return requests;
    }
    if (!m_settings || m_settings->servers.empty()) {
        throw UsageError(QStringLiteral("%1 needs an ftp:// address or a folder, or a [server <name>] section in the "
                                        "settings file")
                             .arg(text(m_line.command)));
    }
    for (const ServerSettings& server : m_settings->servers) {
        requests.push_back(requestFor(server, folder));
        // Checked after requestFor, since --password-file may have supplied the file and only the
        // parsed target tells whether it is a folder, which needs no password. A throw here
        // discards the whole list, so the caller never gets part of the servers.
        if (m_settings->servers.size() > 1 && !requests.back().passwordFile && !requests.back().target.isFolder()) {
            throw UsageError(QStringLiteral("the server %1 needs password_file= in the settings file: one standard "
                                            "input cannot give the passwords of several servers")
                                 .arg(server.name));
        }
    }
    return requests;
}

} // namespace au::publish
