#pragma once

#include "net/file_source.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkReply;
class QSslCertificate;

namespace au::net {

class RateLimiter;

// Everything a connection to a web server needs besides its address.
struct HttpsOptions {
    // The server's certificate is checked against the system's store, or only against the CA
    // certificates of caFile, or only by its pinned SHA-256 fingerprint (64 lower-case hexadecimal
    // digits): the settings the FTP servers' TLS takes.
    QString caFile = {};
    QByteArray fingerprint = {};
    // ftp_timeout: how long the connection may take to answer, and how long a transfer may move fewer
    // than kLowSpeedBytesPerSecond on average.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // max_rate, shared with every other session of the run; none: no cap.
    std::shared_ptr<RateLimiter> rateLimiter = {};
    // ftp_sessions: how many requests runJobs keeps under way at once.
    int sessions = 1;
    // The proxy environment as curl reads it (https_proxy, HTTPS_PROXY, all_proxy, no_proxy ...);
    // empty values: the system's proxy settings.
    std::function<QString(const char* name)> environment = {};
};

// A web server or CDN that serves the product folder as the publisher wrote it, over HTTPS through Qt
// Network: HTTP/1.1, or HTTP/2 where the server offers it (ALPN), through the proxy the environment or
// the system names. Paths are the server's, below origin ("https://host:port").
//
// Nothing it receives is trusted, as with every source; what it guards is the bound of each fetch (a
// server that sends more than allowed is stopped there), the protection (every redirect must stay on
// https, the certificate must check out), and time (a server that falls silent or trickles fails the
// call). Each call blocks its caller but keeps dispatching the thread's events, as the FTP client does.
//
// Failures: NetFailure with E-FTP-CONNECT (unreachable, silent, a server fault), E-FTP-TLS (a
// certificate that does not check out, a redirect away from https), FtpReplyFailure with E-FTP-REFUSED
// and the HTTP status (the server does not have the file: 404, 403, 410), OversizedTransfer,
// LocalFileFailure.
class HttpsSource final : public QObject, public FileSource {
    Q_OBJECT

public:
    HttpsSource(QUrl origin, HttpsOptions options, QObject* parent = nullptr);
    ~HttpsSource() override;

    HttpsSource(const HttpsSource&) = delete;
    HttpsSource& operator=(const HttpsSource&) = delete;

    static constexpr std::int64_t kLowSpeedBytesPerSecond = 4;
    static constexpr int kMaxRedirects = 8;

    // A moment by which every call must have ended (the check's deadline on one server); none unless set.
    void setDeadline(std::optional<QDeadlineTimer> deadline) { m_deadline = deadline; }
    [[nodiscard]] const QUrl& origin() const { return m_origin; }
    // Whether the last answer came over HTTP/2.
    [[nodiscard]] bool lastUsedHttp2() const { return m_lastHttp2; }

    [[nodiscard]] QByteArray fetchSmall(const QByteArray& path, std::int64_t maxBytes) override;
    std::int64_t fetch(const FetchRequest& request, QFile& file, const QString& shownName, const BlockTap& tap = {},
                       const StartTap& starts = {}) override;
    // A HEAD request: the Content-Length of a 200, -1 for any other answer; fails only when the server
    // cannot be reached.
    [[nodiscard]] std::int64_t announcedSize(const QByteArray& path) override;
    // A web server has no folders to enter: the files below path are asked for by their full paths.
    void enterFolder(const QByteArray& /*path*/) override {}
    // A web server lists nothing that can be relied on; nothing is shown.
    [[nodiscard]] QList<ListEntry> listFolder() override { return {}; }
    void setWorkObserver(WorkObserver* observer) override { m_observer = observer; }
    [[nodiscard]] WorkObserver* workObserver() const override { return m_observer; }
    [[nodiscard]] int sessions() const override { return m_options.sessions; }
    // With more than one session, each on a thread of its own with its own connections; else in turn.
    int runJobs(const std::vector<Job>& jobs, const JobEvents& events) override;

private:
    using Sink = std::function<void(QByteArrayView block)>;
    struct Exchange;

    [[nodiscard]] QUrl urlOf(const QByteArray& path) const;
    [[nodiscard]] QNetworkRequest requestFor(const QByteArray& path) const;
    // GET of path from offset; starts learns where the data begins (offset, or 0 for the whole file),
    // before the first block goes to sink; returns that offset.
    std::int64_t get(const QByteArray& path, std::int64_t offset, std::int64_t maxBytes, std::int64_t expected,
                     const Sink& sink, const std::function<void(std::int64_t)>& starts);
    [[nodiscard]] std::int64_t dataStart(Exchange& exchange, const QByteArray& path, std::int64_t offset,
                                         std::int64_t maxBytes);
    void watch(Exchange& exchange);
    void awaitHeaders(Exchange& exchange, const QByteArray& path);
    void receive(Exchange& exchange, const QByteArray& path, std::int64_t maxBytes, const Sink& sink);
    [[nodiscard]] qint64 readGranted(QNetworkReply& reply, QByteArray& block, bool& throttled);
    void wait(Exchange& exchange, std::chrono::milliseconds longest);
    void checkTime(Exchange& exchange, const QByteArray& path);
    [[noreturn]] void failExchange(Exchange& exchange, const QByteArray& path);
    void checkPin(Exchange& exchange);
    bool checkPin(Exchange& exchange, const QSslCertificate& certificate);

    QUrl m_origin;
    HttpsOptions m_options;
    QNetworkAccessManager m_manager;
    QSslConfiguration m_tls;
    WorkObserver* m_observer = nullptr;
    std::optional<QDeadlineTimer> m_deadline;
    QByteArray m_block;
    bool m_lastHttp2 = false;
};

// Which proxy curl would take for a request to host:port over https: https_proxy (or HTTPS_PROXY), else
// all_proxy (or ALL_PROXY), unless no_proxy (or NO_PROXY) names the host: "*", or a comma-separated list
// of names (a leading "." optional, each also matching the names below it), addresses, and address
// ranges in CIDR form. Empty when none applies or the variables name none; an address without a scheme is
// an http:// proxy, as curl reads it. environment gives a variable's value, empty when unset.
[[nodiscard]] QString proxyFromEnvironment(const QString& host, const std::function<QString(const char*)>& environment);

} // namespace au::net
