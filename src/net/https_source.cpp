/*
 * Turns Qt's asynchronous https requests into blocking calls that hand a file's bytes to a sink or
 * report its size. A request is started, given its handlers before any event runs, waited on until
 * its headers are in, judged by its status, and then read block by block within bounds of size,
 * time and rate. The Qt handlers throw nothing: they note the cause and abort, and the waiting
 * code turns the note into an exception. For a run of jobs, several sources work on threads of
 * their own, sharing one job queue under a mutex, and their events are handed out on the calling
 * thread.
 */
#include "net/https_source.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "net/local_file_writer.h"
#include "net/net_log.h"
#include "net/rate_limiter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <deque>

namespace au::net {

namespace {

// The most taken from a reply in one read, 262144 bytes. The reply's own buffer is sized at two of
// these.
constexpr qint64 kBlockSize = 256 * 1024;

// Deletes at once rather than later, because the handlers set in watch hold a reference to the
// Exchange that owns the reply and must not run after it is gone. The abort ends a transfer that
// is still running, as when an exception unwinds.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        reply->abort();
        delete reply;
    }
};

// Rounds up and shows at least 1, so that a message never speaks of 0 seconds: 1500 ms gives "2",
// 200 ms gives "1".
QString seconds(std::chrono::milliseconds time)
{
    return QString::number(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(time).count()));
}

// "bytes 100-199/200": the first byte of the part, or -1 when the header says something else.
std::int64_t rangeStart(const QByteArray& contentRange)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.toLower().startsWith("bytes ")) {
        return -1;
    }
    const QByteArray range = value.mid(6).trimmed();
    const qsizetype dash = range.indexOf('-');
    bool ok = false;
    const std::int64_t start = dash > 0 ? range.first(dash).toLongLong(&ok) : -1;
    return ok && start >= 0 ? start : -1;
}

// Matches one entry of the exclusion list: "*" takes every host, an address is compared as an
// address or against a subnet, and a name matches itself and the names below it.
bool matchesNoProxyEntry(const QString& host, QString entry)
{
    entry = entry.trimmed();
    if (entry.isEmpty()) {
        return false;
    }
    if (entry == QLatin1String("*")) {
        return true;
    }
    // Null for a host that is a name. A host that is an address is settled within this block and
    // never reaches the suffix comparison below, where "1.10" could match the tail of an unrelated
    // address.
    const QHostAddress address(host);
    if (!address.isNull()) {
        if (entry.contains(QLatin1Char('/'))) {
            // The second value is -1 when the text is no subnet, and such an entry matches
            // nothing.
            const auto subnet = QHostAddress::parseSubnet(entry);
            return subnet.second >= 0 && address.isInSubnet(subnet);
        }
        QString bare = entry;
        // An IPv6 address may be listed in brackets, which QHostAddress does not parse. Comparing
        // parsed addresses also lets two spellings of the same IPv6 address match.
        if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) {
            bare = bare.mid(1, bare.size() - 2);
        }
        return QHostAddress(bare) == address;
    }
    // ".b.test" and "b.test" mean the same here. The dot put back in the suffix test keeps whole
    // labels together: "a.b.test" matches, "ab.test" does not.
    if (entry.startsWith(QLatin1Char('.'))) {
        entry = entry.mid(1);
    }
    return host.compare(entry, Qt::CaseInsensitive) == 0 ||
           host.endsWith(QLatin1Char('.') + entry, Qt::CaseInsensitive);
}

// The order of the names is their precedence. A variable that holds nothing but blanks counts as
// unset, and the next name is tried.
QString firstSet(const std::function<QString(const char*)>& environment, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (QString value = environment(name).trimmed(); !value.isEmpty()) {
            return value;
        }
    }
    return {};
}

// The list comes from one variable alone; the two spellings are not merged. Commas and white space
// separate entries in any mix, so "a, b c" gives three. With neither variable set there are no
// entries and nothing is excluded.
bool excludedByNoProxy(const QString& host, const std::function<QString(const char*)>& environment)
{
    const QString noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"});
    const QStringList entries = noProxy.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    return std::any_of(entries.cbegin(), entries.cend(),
                       [&host](const QString& entry) { return matchesNoProxyEntry(host, entry); });
}

} // namespace

// An empty result has two meanings, that the host is excluded or that no proxy is named. The
// constructor asks excludedByNoProxy again to tell them apart.
QString proxyFromEnvironment(const QString& host, const std::function<QString(const char*)>& environment)
{
    if (excludedByNoProxy(host, environment)) {
        return {};
    }
    QString proxy = firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    // Without a scheme QUrl would read the "proxy" of "proxy:3128" as the scheme and find no host.
    if (!proxy.isEmpty() && !proxy.contains(QLatin1String("://"))) {
        proxy.prepend(QLatin1String("http://"));
    }
    return proxy;
}

// One request under way and what was learnt about it on the way.
struct HttpsSource::Exchange {
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    // Filled by the sslErrors handler when no fingerprint is pinned; with a pin, pinMismatch tells
    // the story instead.
    QList<QString> tlsProblems;
    // Where a redirect that leaves https pointed. Empty means that none was refused; failExchange
    // looks at it before anything else.
    QUrl refusedRedirect;
    // The finished message of a failed pin check, empty as long as no check has failed.
    Message pinMismatch;
    // Set by the check during the handshake, so that the check after the headers is made just for
    // a connection that raised no sslErrors.
    bool pinChecked = false;
    std::int64_t moved = 0; // the file's bytes had, from the offset where the data began
    // moved starts at this value too. For a part that begins at 100, after 50 bytes moved is 150
    // and moved - begun is 50, which is what Content-Length counts.
    std::int64_t begun = 0;
    // Time: since the last sign of life, and the window of the low-speed rule.
    QElapsedTimer sinceProgress;
    QElapsedTimer window;
    // Bytes received in the present window, set back to 0 when the next one starts.
    std::int64_t windowMoved = 0;
    // One refusal by our own rate limiter exempts the whole window from the low-speed rule.
    bool windowThrottled = false;
};

// Settles TLS trust and the proxy once for the life of the source; requests made later take both
// as they are set here.
HttpsSource::HttpsSource(QUrl origin, HttpsOptions options, QObject* parent)
    : QObject(parent)
    , m_origin(std::move(origin))
    , m_options(std::move(options))
    , m_tls(QSslConfiguration::defaultConfiguration())
{
    m_tls.setProtocol(QSsl::TlsV1_2OrLater);
    m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_options.fingerprint.isEmpty()) {
        // A pinned certificate is checked by its fingerprint alone, as on FTP: sites pin the certificates
        // that no authority signed. With no authority trusted every handshake stops at sslErrors, where
        // the pin decides before any request is sent (watch).
        m_tls.setCaCertificates({});
    } else if (!m_options.caFile.isEmpty()) {
        // This replaces the default authorities rather than adding to them, so the file's
        // certificates are the only ones trusted. With neither a pin nor a file, Qt's default set
        // stays in force.
        m_tls.setCaCertificates(QSslCertificate::fromPath(m_options.caFile, QSsl::Pem));
    }
    // The proxy as curl would take it from the environment, else the system's.
    const auto environment =
        m_options.environment ? m_options.environment : [](const char* name) { return qEnvironmentVariable(name); };
    const QString proxyText = proxyFromEnvironment(m_origin.host(), environment);
    // Needed beside proxyText: an excluded host must go direct, while a host for which no proxy is
    // named still gets the system's proxy.
    const bool excluded = excludedByNoProxy(m_origin.host(), environment);
    if (!proxyText.isEmpty()) {
        const QUrl proxy(proxyText);
        // A scheme that begins with "socks" selects SOCKS5, any other an HTTP proxy. A proxy text
        // without a port gets 1080 in both cases. The log line below names host and port but not
        // the user or password.
        m_manager.setProxy(QNetworkProxy(
            proxy.scheme().startsWith(QLatin1String("socks")) ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy,
            proxy.host(), static_cast<quint16>(proxy.port(1080)), proxy.userName(), proxy.password()));
        qCInfo(lcFtp).noquote() << "requests to" << m_origin.host() << "go through the proxy" << proxy.host()
                                << proxy.port(1080);
    } else if (excluded) {
        // Said outright, because a manager without a proxy of its own falls back to the
        // application's default one.
        m_manager.setProxy(QNetworkProxy::NoProxy);
    } else {
        // The system may offer several proxies in order of preference; the first is taken and the
        // others are not tried.
        const QList<QNetworkProxy> system = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(m_origin));
        m_manager.setProxy(system.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : system.front());
    }
    // The Exchange owns its reply and deletes it; a manager that did so as well would free it
    // twice.
    m_manager.setAutoDeleteReplies(false);
}

HttpsSource::~HttpsSource() = default;

QUrl HttpsSource::urlOf(const QByteArray& path) const
{
    // The path replaces any path the origin has. A name with the bytes D6 D0 becomes "%D6%D0", and
    // a percent sign in the name becomes "%25", so that it cannot be read as the start of an
    // escape.
    QUrl url = m_origin;
    // The path's bytes as they are (a product's names may be GBK), each escaped but the slashes.
    url.setPath(QString::fromLatin1(path.toPercentEncoding("/")), QUrl::TolerantMode);
    return url;
}

// Used for GET and HEAD alike, so that both meet the same TLS, redirect and cache rules. get adds
// its Range header on top.
QNetworkRequest HttpsSource::requestFor(const QByteArray& path) const
{
    QNetworkRequest request(urlOf(path));
    request.setSslConfiguration(m_tls);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    // Every hop of a redirect is looked at (watch): one that leaves https is refused.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // The bytes as the publisher signed them: a compressed answer would be unpacked by Qt, past our bound.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("User-Agent", "autoupdate");
    return request;
}

// Must run before the event loop next turns, or a redirect or TLS error could pass without a
// handler. The handlers keep a reference to the Exchange, so it has to stay at its address for as
// long as the reply lives.
void HttpsSource::watch(Exchange& exchange)
{
    QNetworkReply& reply = *exchange.reply;
    // Once 524288 bytes lie unread, Qt stops taking more from the network. This bounds memory when
    // the sink or the rate limiter is slower than the server.
    reply.setReadBufferSize(2 * kBlockSize);
    QObject::connect(&reply, &QNetworkReply::redirected, this, [&exchange](const QUrl& url) {
        if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
            // Under the user-verified policy Qt holds the redirect until this signal is given.
            Q_EMIT exchange.reply->redirectAllowed();
        } else {
            // Noted before the abort, whose own error would say no more than that the request was
            // cancelled.
            exchange.refusedRedirect = url;
            exchange.reply->abort();
        }
    });
    QObject::connect(&reply, &QNetworkReply::sslErrors, this, [this, &exchange](const QList<QSslError>& errors) {
        if (!m_options.fingerprint.isEmpty()) {
            // Called while the handshake waits: the pinned certificate lets it go on, any other ends it.
            QSslCertificate shown = exchange.reply->sslConfiguration().peerCertificate();
            // The reply may not know the peer's certificate yet at this point; then the first
            // certificate that an error carries is used. If none has one, checkPin gets a null
            // certificate and refuses it.
            for (const QSslError& error : errors) {
                if (shown.isNull()) {
                    shown = error.certificate();
                }
            }
            if (checkPin(exchange, shown)) {
                // Lets go of every error of the handshake, a wrong host name or an expired date
                // included, since with a pin the fingerprint alone decides.
                exchange.reply->ignoreSslErrors();
            }
            return;
        }
        // Not calling ignoreSslErrors is what ends the handshake; the texts are kept for
        // failExchange.
        for (const QSslError& error : errors) {
            exchange.tlsProblems.append(error.errorString());
        }
    });
    exchange.sinceProgress.start();
    // The first window runs from the request, so the wait for the headers counts in it.
    exchange.window.start();
}

// Compares as lower-case hex without separators, which is what toHex gives, so the pinned text
// must have that form. A null certificate gives an empty text, which cannot match, since both
// callers come here only with a pin set.
bool HttpsSource::checkPin(Exchange& exchange, const QSslCertificate& certificate)
{
    exchange.pinChecked = true;
    const QByteArray got = certificate.isNull() ? QByteArray() : certificate.digest(QCryptographicHash::Sha256).toHex();
    if (got == m_options.fingerprint) {
        return true;
    }
    exchange.pinMismatch =
        AU_TR("https", "The web server's certificate has the SHA-256 fingerprint %1, not the pinned %2. If the "
                       "server's certificate was renewed on purpose, pin its new fingerprint.")
            .arg(got.isEmpty() ? QStringLiteral("(none)") : QString::fromLatin1(got),
                 QString::fromLatin1(m_options.fingerprint));
    return false;
}

// awaitHeaders calls this before any data is read, and dataStart then throws on the mismatch, so
// that nothing from an unpinned server reaches get's sink.
void HttpsSource::checkPin(Exchange& exchange)
{
    // A connection already pinned (kept open for the next request) raises no sslErrors again: its
    // certificate is looked at here, once its answer has come.
    if (exchange.pinChecked || m_options.fingerprint.isEmpty()) {
        return;
    }
    if (!checkPin(exchange, exchange.reply->sslConfiguration().peerCertificate())) {
        exchange.reply->abort();
    }
}

// Returns at the reply's next sign or when the time is up, without saying which. The callers loop:
// they look at the reply again and let checkTime decide whether to give up.
void HttpsSource::wait(Exchange& exchange, std::chrono::milliseconds longest)
{
    // QEventLoop does not run without an application object, and the callers' loops would then
    // spin without a pause.
    if (QCoreApplication::instance() == nullptr) {
        throw NetFailure(reason::kInternal,
                         AU_TR("https", "The web client needs a QCoreApplication to wait for the server."));
    }
    // The shortest of three limits wins. With a time-out of 30 s, 12 s of silence so far and a
    // deadline 5 s away, the silence leaves 18 s and the deadline cuts that to 5 s.
    std::chrono::milliseconds left =
        std::min(longest, m_options.timeout - std::chrono::milliseconds(exchange.sinceProgress.elapsed()));
    if (m_deadline) {
        left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(m_deadline->remainingTimeAsDuration()));
    }
    // A loop of its own that ends at the reply's next sign (headers, data, its end, a failure) or at the
    // alarm. processEvents(WaitForMoreEvents) would deliver what is already queued, such as the whole of a
    // small file and its end, and then still sleep until the alarm: every small file would take the
    // time-out.
    QEventLoop loop;
    QNetworkReply* reply = exchange.reply.get();
    // These connections end with the loop object, so that repeated waits on the same reply do not
    // pile up.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::redirected, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::encrypted, &loop, &QEventLoop::quit);
    QTimer alarm;
    alarm.setSingleShot(true);
    alarm.setTimerType(Qt::PreciseTimer);
    QObject::connect(&alarm, &QTimer::timeout, &loop, &QEventLoop::quit);
    // What is left may be zero or negative once a limit has passed. One millisecond still lets the
    // loop turn, and the caller's next checkTime ends the request.
    alarm.start(std::max(left, std::chrono::milliseconds(1)));
    loop.exec();
}

// Silence for the time-out, a transfer slower than the low-speed rule over a whole window of it (not
// counting a window in which our own cap held the data back), and the caller's deadline each end the
// request like a lost connection.
void HttpsSource::checkTime(Exchange& exchange, const QByteArray& path)
{
    const auto timeout = m_options.timeout;
    const QString host = m_origin.host();
    const QString file = decodeGbk(path);
    // Tested first, so that a request which is both silent and past the deadline is reported as
    // past the deadline.
    if (m_deadline && m_deadline->hasExpired()) {
        exchange.reply->abort();
        throw NetFailure(reason::kFtpConnect,
                         AU_TR("https", "The web server %1 did not send %2 by the deadline; the request was "
                                        "given up.")
                             .arg(host, file));
    }
    if (std::chrono::milliseconds(exchange.sinceProgress.elapsed()) >= timeout) {
        exchange.reply->abort();
        throw NetFailure(reason::kFtpConnect,
                         AU_TR("https", "The web server %1 sent nothing of %2 for %3 seconds; the request was "
                                        "given up.")
                             .arg(host, file, seconds(timeout)));
    }
    // The speed is not judged before a full window has passed, so a slow start can still be made
    // up within it.
    if (std::chrono::milliseconds(exchange.window.elapsed()) < timeout) {
        return;
    }
    // The least number of bytes a window must bring. The time-out is cut to whole seconds but
    // never below one: 1500 ms and 300 ms both ask for one second's worth.
    const std::int64_t least =
        kLowSpeedBytesPerSecond *
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    if (!exchange.windowThrottled && exchange.windowMoved < least) {
        exchange.reply->abort();
        throw NetFailure(reason::kFtpConnect,
                         AU_TR("https", "The web server %1 sent %2 at fewer than %3 bytes a second for %4 "
                                        "seconds; the request was given up.")
                             .arg(host, file)
                             .arg(kLowSpeedBytesPerSecond)
                             .arg(seconds(timeout)));
    }
    // The next window starts from nothing; a surplus from this one is not carried over.
    exchange.window.restart();
    exchange.windowMoved = 0;
    exchange.windowThrottled = false;
}

// Throws on every path. The noted causes are tested before the reply's own error, because our
// abort leaves the reply with a plain "cancelled" that would hide the reason.
void HttpsSource::failExchange(Exchange& exchange, const QByteArray& path)
{
    QNetworkReply& reply = *exchange.reply;
    const QString where = m_origin.host();
    const QString file = decodeGbk(path);
    if (!exchange.refusedRedirect.isEmpty()) {
        throw NetFailure(reason::kFtpTls,
                         AU_TR("https", "The web server %1 redirected %2 to %3, which is not https; nothing was "
                                        "fetched from there. Ask the server's administrator to redirect only to "
                                        "https, or name the https address in ftp_mirrors.")
                             .arg(where, file, exchange.refusedRedirect.toString(QUrl::RemoveUserInfo)));
    }
    if (!exchange.pinMismatch.isEmpty()) {
        throw NetFailure(reason::kFtpTls, exchange.pinMismatch);
    }
    // The handshake can also fail without any sslErrors, for instance when no common protocol is
    // found; then Qt's text is the only one there is.
    if (!exchange.tlsProblems.isEmpty() || reply.error() == QNetworkReply::SslHandshakeFailedError) {
        const QString problems =
            exchange.tlsProblems.isEmpty() ? reply.errorString() : exchange.tlsProblems.join(QStringLiteral("; "));
        throw NetFailure(reason::kFtpTls, AU_TR("https", "The TLS handshake with the web server %1 failed: its "
                                                         "certificate was refused: %2")
                                              .arg(where, problems));
    }
    if (reply.error() == QNetworkReply::TooManyRedirectsError) {
        throw NetFailure(
            reason::kFtpConnect,
            AU_TR("https", "The web server %1 redirected %2 more than %3 times.").arg(where, file).arg(kMaxRedirects));
    }
    throw NetFailure(
        reason::kFtpConnect,
        AU_TR("https", "The web server %1 could not be read for %2: %3").arg(where, file, reply.errorString()));
}

void HttpsSource::awaitHeaders(Exchange& exchange, const QByteArray& path)
{
    for (;;) {
        QNetworkReply& reply = *exchange.reply;
        const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = status.toInt();
        // A 3xx status belongs to a hop, so the loop goes on until the final answer arrives. A
        // redirect that is not followed ends the reply and leaves by isFinished, as does a
        // connection that failed without any status.
        if (reply.isFinished() || (status.isValid() && (code < 300 || code >= 400))) {
            break;
        }
        checkTime(exchange, path);
        wait(exchange, m_options.timeout);
    }
    // The headers are a sign of life, so the silence is counted afresh for the body.
    exchange.sinceProgress.restart();
    m_lastHttp2 = exchange.reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    checkPin(exchange);
}

// Where the answer's data begins in the file: 0 for a whole file, offset for the rest of it, -1 when
// the server cannot send the rest (the part is not a prefix of what it serves); throws for any answer
// that brings no file.
std::int64_t HttpsSource::dataStart(Exchange& exchange, const QByteArray& path, std::int64_t offset,
                                    std::int64_t maxBytes)
{
    QNetworkReply& reply = *exchange.reply;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status no answer came at all. The mismatch needs its own test, because a pin
    // checked after the headers leaves a valid status behind.
    if (!status.isValid() || !exchange.pinMismatch.isEmpty()) {
        failExchange(exchange, path);
    }
    const int code = status.toInt();
    const QString file = decodeGbk(path);
    if (code >= 300 && code < 400) {
        // Qt itself does not follow a redirect from https to http; what it leaves is refused here, saying so.
        const QUrl target = reply.url().resolved(reply.header(QNetworkRequest::LocationHeader).toUrl());
        if (target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
            exchange.refusedRedirect = target;
            failExchange(exchange, path);
        }
    }
    // Stays 0 for a plain 200, even when a part was asked for: the server then ignored the range
    // and sends the whole file, and the caller must write from the beginning.
    std::int64_t start = 0;
    if (code == 206 && offset > 0) {
        // Only the part asked for continues the file; any other is taken as no part at all.
        start = rangeStart(reply.rawHeader("Content-Range"));
        // With offset 100, "bytes 100-199/200" gives 100 and is accepted; "bytes 0-199/200" gives
        // 0, and a header that cannot be read gives -1, so both lead to a whole fetch.
        if (start != offset) {
            qCWarning(lcFtp).noquote() << "the web server sent another part of" << file
                                       << "than asked for:" << reply.rawHeader("Content-Range")
                                       << "; fetching it whole";
            return -1;
        }
    } else if (code == 416 && offset > 0) {
        // The server has nothing from this offset on, as when the local part is already as long as
        // the served file.
        return -1;
    } else if (code == 404 || code == 410 || code == 403 || code == 401) {
        // A type of its own that carries the HTTP code, so that a caller can tell a file that is
        // not served from a connection that failed.
        throw FtpReplyFailure(
            code, reason::kFtpRefused,
            AU_TR("https", "The web server %1 does not serve %2 (HTTP %3 %4).")
                .arg(m_origin.host(), file)
                .arg(code)
                .arg(QString::fromLatin1(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray())));
    } else if (code != 200) {
        // A 206 that nobody asked for ends here too, since with offset 0 the branch for parts is
        // not taken.
        throw NetFailure(
            reason::kFtpConnect,
            AU_TR("https", "The web server %1 answered HTTP %3 for %2.").arg(m_origin.host(), file).arg(code));
    }
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    // The bound is for the whole file, the kept part included: from 400 with a length of 700, a
    // bound of 1000 is passed at 1100. Exactly 1000 would be allowed, and a negative bound means
    // none. An answer without a length is held to the bound in receive.
    if (maxBytes >= 0 && length.isValid() && start + length.toLongLong() > maxBytes) {
        throw OversizedTransfer(reason::kFtpFetch, AU_TR("https", "The web server announced more than the %1 bytes "
                                                                  "allowed for %2; nothing was fetched.")
                                                       .arg(maxBytes)
                                                       .arg(file));
    }
    return start;
}

// Gives the number of bytes put in block, 0 when nothing is waiting or the limiter grants nothing,
// and a negative number when the read fails. throttled is set for the limiter's refusal alone, and
// never cleared here.
qint64 HttpsSource::readGranted(QNetworkReply& reply, QByteArray& block, bool& throttled)
{
    const qint64 available = std::min<qint64>(reply.bytesAvailable(), kBlockSize);
    if (available <= 0) {
        return 0;
    }
    qint64 granted = available;
    if (m_options.rateLimiter) {
        granted = m_options.rateLimiter->take(available);
        if (granted <= 0) {
            throttled = true;
            return 0;
        }
    }
    // Grows straight to a full block, so that the buffer kept between calls is not enlarged again
    // for each slightly bigger grant.
    if (block.size() < granted) {
        block.resize(kBlockSize);
    }
    const qint64 count = reply.read(block.data(), granted);
    // What was granted but not read goes back to the limiter: of 1000 granted and 600 read, 400. A
    // failed read returns -1, which counts as 0, so the whole grant goes back.
    if (m_options.rateLimiter && count < granted) {
        m_options.rateLimiter->giveBack(granted - std::max<qint64>(count, 0));
    }
    return count;
}

void HttpsSource::receive(Exchange& exchange, const QByteArray& path, std::int64_t maxBytes, const Sink& sink)
{
    QNetworkReply& reply = *exchange.reply;
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    for (;;) {
        bool throttled = false;
        for (;;) {
            const qint64 count = readGranted(reply, m_block, throttled);
            if (count <= 0) {
                break;
            }
            // Tested before the sink sees the block, so that not one byte beyond the bound is
            // handed over. The announced length cannot replace this test, as it may be absent.
            if (maxBytes >= 0 && exchange.moved + count > maxBytes) {
                reply.abort();
                throw OversizedTransfer(reason::kFtpFetch,
                                        AU_TR("https", "The web server sent more than the %1 bytes allowed for "
                                                       "%2; the transfer was stopped and nothing was kept.")
                                            .arg(maxBytes)
                                            .arg(decodeGbk(path)));
            }
            // The sink must come before moved is raised: the one that get passes adds the block's
            // size to moved itself and would otherwise count the block twice.
            sink(QByteArrayView(m_block.constData(), count));
            exchange.moved += count;
            exchange.windowMoved += count;
            exchange.sinceProgress.restart();
        }
        // A finished reply may still hold data that the limiter kept back, so both conditions are
        // needed.
        if (reply.isFinished() && reply.bytesAvailable() == 0) {
            break;
        }
        if (throttled) {
            // Our own cap holds the data back: that is no silence of the server's.
            exchange.windowThrottled = true;
            exchange.sinceProgress.restart();
        }
        checkTime(exchange, path);
        // When throttled, sleeps about as long as the limiter needs for the next block. A reply
        // that has already finished sends no further signs, so then the alarm alone wakes the
        // loop.
        wait(exchange, throttled ? std::chrono::ceil<std::chrono::milliseconds>(m_options.rateLimiter->delay(
                                       std::min<qint64>(reply.bytesAvailable(), kBlockSize)))
                                 : m_options.timeout);
    }
    // Looked at after the buffer is drained, so the bytes that came before a break have already
    // gone to the sink.
    if (reply.error() != QNetworkReply::NoError) {
        failExchange(exchange, path);
    }
    // Catches a body that ended short without an error. With begun 100, a length of 100 and moved
    // at 180, it reports 80 of 100 bytes.
    if (length.isValid() && exchange.moved - exchange.begun != length.toLongLong()) {
        throw NetFailure(reason::kFtpConnect, AU_TR("https", "The web server %1 broke off %2 after %3 of %4 bytes.")
                                                  .arg(m_origin.host(), decodeGbk(path))
                                                  .arg(exchange.moved - exchange.begun)
                                                  .arg(length.toLongLong()));
    }
}

// Returns where the data began in the file, not how much was received. A negative maxBytes sets no
// bound, and starts hears that beginning before the sink gets its first block.
std::int64_t HttpsSource::get(const QByteArray& path, std::int64_t offset, std::int64_t maxBytes, std::int64_t expected,
                              const Sink& sink, const std::function<void(std::int64_t)>& starts)
{
    // A part that is already longer than the bound cannot grow into an allowed file, so it is
    // dropped and the file is fetched from the beginning.
    if (maxBytes >= 0 && offset > maxBytes) {
        offset = 0;
    }
    QNetworkRequest request = requestFor(path);
    if (offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-');
    }
    Exchange exchange;
    exchange.reply.reset(m_manager.get(request));
    watch(exchange);
    awaitHeaders(exchange, path);
    const std::int64_t start = dataStart(exchange, path, offset, maxBytes < 0 ? -1 : maxBytes);
    if (start < 0) {
        // The server serves no such part (416, or another range): the file comes whole, as from an FTP
        // server that refuses REST.
        exchange.reply.reset();
        // This happens at most once, since dataStart gives -1 only for an offset above 0. Neither
        // starts nor the observer has been called yet, so they hear of the second request alone.
        return get(path, 0, maxBytes, expected, sink, starts);
    }
    exchange.moved = start;
    exchange.begun = start;
    if (starts) {
        starts(start);
    }
    if (m_observer != nullptr) {
        // Only the rest of the file counts as work. An expected size below the start would give a
        // negative amount and is shown as 0.
        m_observer->workBegin(std::max<std::int64_t>(expected - start, 0));
    }
    // A guard, so that the observer gets its end also when receive throws.
    const auto end = qScopeGuard([this] {
        if (m_observer != nullptr) {
            m_observer->workEnd();
        }
    });
    const std::int64_t begun = start;
    receive(exchange, path, maxBytes, [&](QByteArrayView block) {
        sink(block);
        if (m_observer != nullptr) {
            // Counts this answer's bytes without the part kept from before. With a start of 100,
            // moved at 150 and a block of 50, the observer hears 100.
            m_observer->work(exchange.moved + block.size() - begun);
        }
    });
    return start;
}

// Hands back the content whole or throws; what arrived before a failure is dropped with the local
// buffer. The expected size is given as 0, so an observer learns no total.
QByteArray HttpsSource::fetchSmall(const QByteArray& path, std::int64_t maxBytes)
{
    // Held in memory whole: the caller's bound is the hard cap of what it may hold.
    QByteArray content;
    get(path, 0, maxBytes, 0, [&content](QByteArrayView block) { content.append(block); }, {});
    return content;
}

std::int64_t HttpsSource::fetch(const FetchRequest& request, QFile& file, const QString& shownName, const BlockTap& tap,
                                const StartTap& starts)
{
    LocalFileWriter target(file, shownName);
    // The writer hears the start before the first block, and the caller's taps are called after
    // the writer has done its part. The result is the offset where the data began, so 0 tells the
    // caller that its earlier part was not continued.
    return get(
        request.path, request.offset, request.maxBytes, request.expectedBytes,
        [&](QByteArrayView block) {
            target.write(block);
            if (tap) {
                tap(block);
            }
        },
        [&](std::int64_t start) {
            target.keepFirst(start);
            if (starts) {
                starts(start);
            }
        });
}

// Asks with HEAD. An answer other than 200, or one without a length, gives -1 rather than an
// exception; a request that got no answer throws.
std::int64_t HttpsSource::announcedSize(const QByteArray& path)
{
    Exchange exchange;
    exchange.reply.reset(m_manager.head(requestFor(path)));
    watch(exchange);
    awaitHeaders(exchange, path);
    // The headers alone do not end the reply. Waiting for its end leaves the deleter no running
    // request to break off.
    while (!exchange.reply->isFinished()) {
        checkTime(exchange, path);
        wait(exchange, m_options.timeout);
    }
    const QVariant status = exchange.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        failExchange(exchange, path);
    }
    const QVariant length = exchange.reply->header(QNetworkRequest::ContentLengthHeader);
    return status.toInt() == 200 && length.isValid() ? length.toLongLong() : -1;
}

namespace {

// What the sessions of a run of jobs tell the calling thread.
struct JobRun {
    // Guards next, stop, events and sessionsUsed. bytes is atomic instead, so that counting a
    // block takes no lock.
    QMutex mutex;
    // The first job not yet taken. It only grows, so no job is run twice.
    std::size_t next = 0;
    // Keeps sessions from taking further jobs; those already begun run to their end.
    bool stop = false;
    // Each job gives two of these, one when it is taken and one when it has ended. A null failure
    // in the second means that it succeeded.
    struct Event {
        std::size_t job;
        bool finished;
        std::exception_ptr failure;
    };
    std::deque<Event> events;
    std::atomic<std::int64_t> bytes{0};
    // Counts the sessions that ran at least one job, not the threads started: a late thread may
    // find the queue empty.
    int sessionsUsed = 0;
};

// Adds what a session's transfers move to the run's total.
class SessionBytes final : public WorkObserver {
public:
    explicit SessionBytes(std::atomic<std::int64_t>& total)
        : m_total(total)
    {
    }
    // Each transfer counts from 0 again, so the last count must be forgotten, or the next
    // transfer's first difference would come out wrong.
    void workBegin(std::int64_t /*countMax*/) override { m_last = 0; }
    void work(std::int64_t count) override
    {
        // The observer is given running totals, so the difference is added: reports of 100 and
        // then 250 add 100 and 150.
        m_total += count - m_last;
        m_last = count;
    }
    void workEnd() override {}

private:
    std::atomic<std::int64_t>& m_total;
    std::int64_t m_last = 0;
};

} // namespace

namespace {

// One session of a run: a source of its own, taking the next job no session has taken.
void runSession(const QUrl& origin, const HttpsOptions& options, std::optional<QDeadlineTimer> deadline,
                const std::vector<FileSource::Job>& jobs, JobRun& run)
{
    // Made on the session's own thread, because Qt's network objects belong to the thread that
    // creates them and need that thread's events.
    HttpsSource session(origin, options);
    session.setDeadline(deadline);
    SessionBytes bytes(run.bytes);
    session.setWorkObserver(&bytes);
    bool used = false;
    for (;;) {
        std::size_t job = 0;
        {
            const QMutexLocker lock(&run.mutex);
            if (run.stop || run.next >= jobs.size()) {
                run.sessionsUsed += used ? 1 : 0;
                return;
            }
            // Taking the job and noting its start under one lock keeps the start events in job
            // order, each ahead of the same job's end.
            job = run.next++;
            run.events.push_back({job, false, {}});
        }
        used = true;
        std::exception_ptr failure;
        try {
            // Runs without the lock, so that the other sessions can take jobs meanwhile.
            jobs[job](session);
        } catch (...) {
            // An exception that left the thread's function would end the program. It is carried to
            // the calling thread instead, and this session goes on with the next job.
            failure = std::current_exception();
        }
        const QMutexLocker lock(&run.mutex);
        run.events.push_back({job, true, failure});
    }
}

// Hands what the sessions reported to the caller's events, on the calling thread.
void deliver(JobRun& run, const FileSource::JobEvents& events)
{
    std::deque<JobRun::Event> ready;
    {
        const QMutexLocker lock(&run.mutex);
        // Takes the whole batch at once, so that the caller's handlers run without the lock and
        // cannot hold up the sessions.
        ready.swap(run.events);
    }
    for (const JobRun::Event& event : ready) {
        if (!event.finished) {
            if (events.started) {
                events.started(event.job);
            }
        } else if (events.finished && !events.finished(event.job, event.failure)) {
            // finished answered false: no new job is taken from here on, but the rest of this
            // batch and the jobs under way are still reported.
            const QMutexLocker lock(&run.mutex);
            run.stop = true;
        }
    }
    if (events.progress) {
        events.progress(run.bytes);
    }
}

} // namespace

int HttpsSource::runJobs(const std::vector<Job>& jobs, const JobEvents& events)
{
    const int count =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(m_options.sessions), jobs.size()));
    // With one session or at most one job no thread is started, and the base class runs the jobs.
    if (count <= 1) {
        return FileSource::runJobs(jobs, events);
    }
    JobRun run;
    HttpsOptions options = m_options;
    // A job that calls runJobs on its own session then gets a count of at most 1 and starts no
    // further threads.
    options.sessions = 1;
    // Each session is a source of its own on a thread of its own, since a call blocks the thread it
    // waits on.
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < count; ++i) {
        // The threads use jobs, run and this by reference, so this function must not return before
        // they have all ended.
        threads.emplace_back(
            QThread::create([this, &jobs, &run, options] { runSession(m_origin, options, m_deadline, jobs, run); }));
        threads.back()->start();
    }
    const auto allEnded = [&threads] {
        return std::all_of(threads.cbegin(), threads.cend(), [](const auto& thread) { return thread->isFinished(); });
    };
    while (!allEnded()) {
        deliver(run, events);
        QTimer alarm;
        alarm.setSingleShot(true);
        // The sessions post nothing to this thread's event loop, so the alarm is what wakes it.
        // The caller's handlers hear of news about 50 ms late at most, unless they are slow
        // themselves.
        alarm.start(std::chrono::milliseconds(50));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    for (const auto& thread : threads) {
        thread->wait();
    }
    // Events noted after the loop's last delivery would otherwise be lost. All threads have ended
    // by now, so nothing can be added, and sessionsUsed can be read without the lock.
    deliver(run, events);
    return run.sessionsUsed;
}

} // namespace au::net
