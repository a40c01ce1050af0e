#include "harness/ftp_server.h"

#include "harness/test_failure.h"
#include "harness/test_paths.h"

#include <QDeadlineTimer>
#include <QFile>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace au::test {

namespace {

// pyftpdlib is Debian's package for Debian's interpreter; the python3 first on PATH may be another.
const QString interpreter = QStringLiteral("/usr/bin/python3");
constexpr auto startLimit = std::chrono::seconds(60);

QString transcriptPath(const QTemporaryDir& scratch)
{
    return scratch.filePath(QStringLiteral("transcript"));
}

QString transferLogPath(const QTemporaryDir& scratch)
{
    return scratch.filePath(QStringLiteral("transfers"));
}

QList<QByteArray> readLines(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        AU_FAIL_RUNNING_TEST(std::string("cannot read the FTP ") + what);
        return {};
    }
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

QStringList arguments(const QString& rootFolder, const FtpServerOptions& options, const QTemporaryDir& scratch)
{
    QStringList args{sourceDir() + QStringLiteral("/tests/harness/ftp_server.py"),
                     QStringLiteral("--root"),
                     rootFolder,
                     QStringLiteral("--transcript"),
                     transcriptPath(scratch),
                     QStringLiteral("--transfer-log"),
                     transferLogPath(scratch),
                     QStringLiteral("--listen"),
                     options.listenAddress};
    if (!options.user.isEmpty()) {
        args << QStringLiteral("--user") << QString::fromUtf8(options.user) << QStringLiteral("--password")
             << QString::fromUtf8(options.password);
    }
    if (options.anonymous) {
        args << QStringLiteral("--anonymous");
    }
    if (options.writable) {
        args << QStringLiteral("--writable");
    }
    if (options.listing == FtpListingStyle::MsDos) {
        args << QStringLiteral("--listing") << QStringLiteral("msdos");
    }
    if (options.breakAfter) {
        static const char* const modes[] = {"data", "control", "stall"};
        args << QStringLiteral("--break-after") << QString::number(*options.breakAfter)
             << QStringLiteral("--break-mode") << QString::fromLatin1(modes[static_cast<int>(options.breakMode)]);
    }
    if (options.breakOnce) {
        args << QStringLiteral("--break-once");
    }
    if (options.connectionsPerAddress > 0) {
        args << QStringLiteral("--max-cons-per-ip") << QString::number(options.connectionsPerAddress);
    }
    if (!options.muteFrom.isEmpty()) {
        args << QStringLiteral("--mute-from") << QString::fromLatin1(options.muteFrom);
    }
    for (const QByteArray& command : options.refused) {
        args << QStringLiteral("--refuse") << QString::fromLatin1(command);
    }
    if (!options.passiveAddress.isEmpty()) {
        args << QStringLiteral("--pasv-address") << options.passiveAddress;
    }
    if (!options.intruderAddress.isEmpty()) {
        args << QStringLiteral("--intruder-from") << options.intruderAddress;
    }
    if (options.floodAfterTransfer) {
        args << QStringLiteral("--flood-after-transfer");
    }
    if (!options.endlessLineTo.isEmpty()) {
        args << QStringLiteral("--endless-line-to") << QString::fromLatin1(options.endlessLineTo);
    }
    if (!options.trickleReplyTo.isEmpty()) {
        args << QStringLiteral("--trickle-reply-to") << QString::fromLatin1(options.trickleReplyTo);
    }
    if (!options.tlsCertificate.isEmpty()) {
        args << QStringLiteral("--tls-cert") << options.tlsCertificate;
    }
    if (options.tlsDataClear) {
        args << QStringLiteral("--tls-data-clear");
    }
    if (options.echoPassword) {
        args << QStringLiteral("--echo-password");
    }
    if (options.throttle > 0) {
        args << QStringLiteral("--throttle") << QString::number(options.throttle);
    }
    if (options.greeting != FtpGreeting::Normal) {
        args << QStringLiteral("--greeting")
             << (options.greeting == FtpGreeting::Silent ? QStringLiteral("silent") : QStringLiteral("drip"))
             << QStringLiteral("--drip-seconds") << QString::number(options.dripSeconds);
    }
    if (options.activeRefused) {
        args << QStringLiteral("--active-refused");
    }
    if (options.silentLoginFrom > 0) {
        args << QStringLiteral("--silent-login-after") << QString::number(options.silentLoginFrom);
    }
    if (options.stock) {
        args << QStringLiteral("--stock");
    }
    return args;
}

[[noreturn]] void failToStart(const QString& why)
{
    const std::string text = "the FTP server of the test harness did not start: " + why.toStdString() +
                             " (its own messages, if any, are above)";
    AU_FAIL_RUNNING_TEST(text);
    throw std::runtime_error(text);
}

} // namespace

FtpServer::FtpServer(const QString& rootFolder, Options options)
    : m_options(std::move(options))
{
    if (!m_scratch.isValid()) {
        failToStart(QStringLiteral("no temporary folder for the transcript"));
    }
    QFile(transcriptPath(m_scratch)).open(QIODevice::WriteOnly);
    QFile(transferLogPath(m_scratch)).open(QIODevice::WriteOnly);

    // The server dies with the test program, also when that crashes or is killed.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(interpreter, arguments(rootFolder, m_options, m_scratch));
    if (!m_process.waitForStarted(static_cast<int>(std::chrono::milliseconds(startLimit).count()))) {
        failToStart(m_process.errorString());
    }
    const QDeadlineTimer deadline(startLimit);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
            failToStart(m_process.state() == QProcess::Running ? QStringLiteral("no port within a minute")
                                                               : QStringLiteral("the process ended"));
        }
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    bool ok = false;
    const uint port = m_process.readLine().trimmed().toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        failToStart(QStringLiteral("its first line is not a port"));
    }
    m_port = static_cast<quint16>(port);
}

FtpServer::~FtpServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QList<QByteArray> FtpServer::transcript() const
{
    return readLines(transcriptPath(m_scratch), "transcript");
}

QList<QByteArray> FtpServer::transferLog() const
{
    return readLines(transferLogPath(m_scratch), "transfer log");
}

void FtpServer::clearTranscript()
{
    QFile(transcriptPath(m_scratch)).resize(0);
}

} // namespace au::test
