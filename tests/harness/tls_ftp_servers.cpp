/*
 * Runs real FTP servers and a recording proxy as child processes of the test program. A
 * TlsFtpServer prepares its account and settings for the chosen kind, then run() picks a port,
 * starts the program and probes it until it greets, so a constructed server is ready for clients.
 * TLS servers take their files from one set of certificates, made with the openssl program on
 * first use and shared by the whole test program. A step that cannot be done ends in
 * failToStart(), which fails the test and throws, and the destructors kill the processes.
 */
#include "harness/tls_ftp_servers.h"

#include "harness/test_failure.h"
#include "harness/test_paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace au::test {

namespace {

// The limit for a process to start and for the proxy to name its port; run() divides it among its
// attempts.
constexpr auto startLimit = std::chrono::seconds(60);

// The failure is recorded before the throw, so it stays with the test even if the exception is
// caught. Because this never returns, callers need no return value after it.
[[noreturn]] void failToStart(const QString& what, const QString& why)
{
    const std::string text = "the test harness could not start " + what.toStdString() + ": " + why.toStdString();
    AU_FAIL_RUNNING_TEST(text);
    throw std::runtime_error(text);
}

// Runs a short command to its end; its output, or a failure of the test.
QByteArray runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    // Error output is merged in so that a failure can quote what the tool complained about; the
    // returned bytes contain it too.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        failToStart(program, process.errorString());
    }
    process.write(input);
    // A tool that reads its input to the end would otherwise wait until the time limit.
    process.closeWriteChannel();
    // A timeout, a crash and a non-zero exit status are treated alike, with the output so far as
    // the reason.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        failToStart(program, QString::fromLocal8Bit(process.readAll()));
    }
    return process.readAll();
}

QString firstExisting(const QStringList& candidates)
{
    // The order of the candidates is the order of preference. The list must not be empty, since
    // its first entry names the program in the failure.
    for (const QString& candidate : candidates) {
        if (QFile::exists(candidate)) {
            return candidate;
        }
    }
    failToStart(candidates.first(), QStringLiteral("not installed (scripts/setup installs it)"));
}

quint16 freePort()
{
    // Port 0 lets the system choose. The probe closes when this returns, so the port is only
    // likely to be free when the server binds it, which is why run() has a second attempt.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        failToStart(QStringLiteral("a server"), QStringLiteral("no free port"));
    }
    return probe.serverPort();
}

// The servers run as an unprivileged account, which must be able to read what they serve.
void openToOthers(const QString& path)
{
    // The bits are added to the present ones, for this one path and not for what lies below it. A
    // QTemporaryDir is open to its owner alone, and the execute bits are what let another account
    // enter a folder.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                    QFileDevice::ReadOther | QFileDevice::ExeOther);
}

// The death signal is set in the child between fork and exec. Linux ties it to the thread that
// forked, so start a server from a thread that lives as long as the server is needed.
void startDying(QProcess& process, const QString& program, const QStringList& arguments)
{
    // The server dies with the test program, also when that crashes or is killed.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Error output goes straight to the test's own, while standard output stays readable for
    // readPortLine().
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(static_cast<int>(std::chrono::milliseconds(startLimit).count()))) {
        failToStart(program, process.errorString());
    }
}

void stop(QProcess& process)
{
    // A process that never started or has already ended is left alone, so this may be called in
    // any state. The wait lets the same QProcess object be started again.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

quint16 readPortLine(QProcess& process, const QString& what)
{
    const QDeadlineTimer deadline(startLimit);
    // A complete line is looked for before the state is checked, so a line already received still
    // counts if the process has just ended.
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            failToStart(what, QStringLiteral("no port"));
        }
        // At least 1 ms is waited, also when the deadline passes between the check above and this
        // line.
        process.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    bool ok = false;
    const uint port = process.readLine().trimmed().toUInt(&ok);
    // The range is checked before the cast, which would turn 65536 into 0.
    if (!ok || port == 0 || port > 65535) {
        failToStart(what, QStringLiteral("its first line is not a port"));
    }
    return static_cast<quint16>(port);
}

// Makes two authorities, a server certificate and an expired one from the first authority, and a
// self-signed one for a foreign host name. The order matters: the request server.csr, its key and
// server.ext serve both signing steps, and each combined file needs its parts first.
TestCertificates makeCertificates(const QString& folder)
{
    const QString openssl = QStringLiteral("openssl");
    const auto path = [&folder](const char* name) -> QString {
        return folder + QLatin1Char('/') + QLatin1String(name);
    };
    // "-x509" makes a self-signed certificate instead of a request, and "-nodes" leaves the key
    // without a passphrase, which nobody could type here.
    const auto authority = [&](const char* key, const char* certificate, const char* name) {
        runTool(openssl,
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), path(key), QStringLiteral("-out"), path(certificate),
                 QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=%1").arg(QLatin1String(name))});
    };
    authority("ca.key", "ca.pem", "autoupdate test CA");
    authority("other-ca.key", "other-ca.pem", "autoupdate other CA");
    runTool(openssl, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), path("server.key"), QStringLiteral("-out"),
                      path("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    // The request carries only a subject. The names a client checks are added from this file when
    // the certificate is signed, here and for the expired one.
    writeFile(path("server.ext"), "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    runTool(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path("server.csr"),
                      QStringLiteral("-CA"), path("ca.pem"), QStringLiteral("-CAkey"), path("ca.key"),
                      QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), path("server.pem"),
                      QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-extfile"), path("server.ext")});
    // Key and certificate in one file, the form pure-ftpd's --certfile takes.
    writeFile(path("server-combined.pem"), readFile(path("server.key")) + readFile(path("server.pem")));
    // The same name and key from the same authority, but no longer valid: "-days -1" ends its validity a
    // day before it begins.
    runTool(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path("server.csr"),
                      QStringLiteral("-CA"), path("ca.pem"), QStringLiteral("-CAkey"), path("ca.key"),
                      QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), path("expired.pem"),
                      QStringLiteral("-days"), QStringLiteral("-1"), QStringLiteral("-extfile"), path("server.ext")});
    writeFile(path("expired-combined.pem"), readFile(path("server.key")) + readFile(path("expired.pem")));

    // This certificate fails a client in two ways: no test authority signed it, and its name is
    // not that of the local host. It can still be accepted by its fingerprint.
    runTool(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), path("foreign.key"), QStringLiteral("-out"),
                      path("foreign.pem"), QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=update.example.com"), QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=DNS:update.example.com")});
    writeFile(path("foreign-combined.pem"), readFile(path("foreign.key")) + readFile(path("foreign.pem")));

    TestCertificates certificates;
    certificates.caFile = path("ca.pem");
    certificates.otherCaFile = path("other-ca.pem");
    certificates.serverCertificate = path("server.pem");
    certificates.serverKey = path("server.key");
    certificates.serverCombined = path("server-combined.pem");
    certificates.expiredCombined = path("expired-combined.pem");
    // "sha256 Fingerprint=53:CB:..."
    const QByteArray printed =
        runTool(openssl, {QStringLiteral("x509"), QStringLiteral("-in"), path("server.pem"), QStringLiteral("-noout"),
                          QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    // Only the part behind the "=" is kept, "53:CB:..." in the example. The foreign certificate's
    // line below keeps its label, as openssl prints it.
    certificates.fingerprint = printed.mid(printed.indexOf('=') + 1).trimmed();
    certificates.foreignNameCertificate = path("foreign.pem");
    certificates.foreignNameKey = path("foreign.key");
    certificates.foreignNameCombined = path("foreign-combined.pem");
    certificates.foreignNameFingerprintLine =
        runTool(openssl, {QStringLiteral("x509"), QStringLiteral("-in"), path("foreign.pem"), QStringLiteral("-noout"),
                          QStringLiteral("-fingerprint"), QStringLiteral("-sha256")})
            .trimmed();
    // The authorities' keys and the second authority's certificate are not opened, since no server
    // is given them.
    for (const QString& file :
         {certificates.caFile, certificates.serverCertificate, certificates.serverKey, certificates.serverCombined,
          certificates.expiredCombined, certificates.foreignNameCertificate, certificates.foreignNameKey,
          certificates.foreignNameCombined}) {
        openToOthers(file);
    }
    // Without this the files could not be reached, whatever their own permissions.
    openToOthers(folder);
    return certificates;
}

} // namespace

const TestCertificates& TestCertificates::shared()
{
    // The folder is declared first and so is destroyed last, removing the files when the program
    // ends. If making the certificates throws, the next call tries again.
    static QTemporaryDir folder;
    static const TestCertificates certificates = makeCertificates(folder.path());
    return certificates;
}

TlsFtpServer::TlsFtpServer(TlsFtpServerKind kind, const QString& rootFolder, FtpServerProtection protection,
                           FtpServerAccess access, int connectionsPerAddress, FtpServerCertificate certificate)
    : m_kind(kind)
    , m_protection(protection)
    , m_access(access)
    , m_connectionsPerAddress(connectionsPerAddress)
    , m_certificate(certificate)
{
    if (!m_scratch.isValid()) {
        failToStart(name(), QStringLiteral("no temporary folder"));
    }
    // The configuration, password files and vsftpd's empty folder live here. Of the served tree
    // only the top folder is opened; files a test puts below it need readable permissions of their
    // own.
    openToOthers(m_scratch.path());
    openToOthers(rootFolder);
    if (kind == TlsFtpServerKind::Vsftpd) {
        startVsftpd(rootFolder);
    } else {
        startPureFtpd(rootFolder);
    }
}

TlsFtpServer::~TlsFtpServer()
{
    // The process is killed before the members are destroyed, so it is gone when its scratch
    // folder is removed.
    stop(m_process);
}

QString TlsFtpServer::name() const
{
    return m_kind == TlsFtpServerKind::Vsftpd ? QStringLiteral("vsftpd") : QStringLiteral("pure-ftpd");
}

void TlsFtpServer::startVsftpd(const QString& rootFolder)
{
    // The anonymous account is the one vsftpd serves without a system user of its own; it still
    // logs in with USER and PASS, and only under TLS.
    m_user = "anonymous";
    m_password = "guest@example";
    // vsftpd wants an empty folder to lock its unprivileged process into while that needs no
    // files.
    const QString empty = m_scratch.filePath(QStringLiteral("empty"));
    QDir().mkpath(empty);
    // Anonymous uploads, new folders, and renaming or deleting each have their own switch besides
    // write_enable. With umask 022 an uploaded file gets mode 0644, so other accounts can read it
    // back.
    const QByteArray writes = m_access == FtpServerAccess::ReadWrite
                                  ? "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                    "anon_other_write_enable=YES\nanon_umask=022\n"
                                  : "write_enable=NO\n";
    QByteArray tls = "ssl_enable=NO\n";
    // The shared certificates are asked for only here, so a plain vsftpd does not wait for them to
    // be made. The force settings refuse a login or a transfer outside TLS.
    if (m_protection == FtpServerProtection::Tls) {
        const TestCertificates& certificates = TestCertificates::shared();
        const bool foreign = m_certificate == FtpServerCertificate::ForeignName;
        tls =
            "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
            "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
            "rsa_cert_file=" +
            (foreign ? certificates.foreignNameCertificate : certificates.serverCertificate).toLocal8Bit() +
            "\nrsa_private_key_file=" + (foreign ? certificates.foreignNameKey : certificates.serverKey).toLocal8Bit() +
            "\n";
    }
    const QString configFile = m_scratch.filePath(QStringLiteral("vsftpd.conf"));
    // The port stands in the configuration file, so the file is written anew for each attempt.
    // "background=NO" keeps the server in the process started here, which run() watches and stop()
    // kills. A max_per_ip of 0 means no limit to vsftpd.
    run(firstExisting({QStringLiteral("/usr/sbin/vsftpd")}), [&](quint16 port) {
        writeFile(configFile, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + QByteArray::number(port) +
                                  "\nbackground=NO\nrun_as_launching_user=NO\nseccomp_sandbox=NO\n"
                                  "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\n" +
                                  writes + "anon_root=" + rootFolder.toLocal8Bit() +
                                  "\nsecure_chroot_dir=" + empty.toLocal8Bit() + "\n" + tls +
                                  "connect_from_port_20=NO\nxferlog_enable=NO\nuse_localtime=NO\n"
                                  "max_per_ip=" +
                                  QByteArray::number(m_connectionsPerAddress) +
                                  "\nidle_session_timeout=600\ndata_connection_timeout=600\n");
        return QStringList{configFile};
    });
}

void TlsFtpServer::startPureFtpd(const QString& rootFolder)
{
    // A virtual account of pure-ftpd's own password file, working as the system's ftp account.
    m_user = "tester";
    m_password = "secret";
    const QString pureFtpd =
        firstExisting({QStringLiteral("/usr/sbin/pure-ftpd"), QStringLiteral("/opt/pure-ftpd/usr/sbin/pure-ftpd")});
    const QString purePw =
        firstExisting({QStringLiteral("/usr/bin/pure-pw"), QStringLiteral("/opt/pure-ftpd/usr/bin/pure-pw")});
    const QString passwd = m_scratch.filePath(QStringLiteral("pureftpd.passwd"));
    const QString database = m_scratch.filePath(QStringLiteral("pureftpd.pdb"));
    // pure-pw asks for the password and then for its repetition, hence the two lines of input.
    runTool(purePw,
            {QStringLiteral("useradd"), QString::fromLatin1(m_user), QStringLiteral("-u"), QStringLiteral("ftp"),
             QStringLiteral("-g"), QStringLiteral("ftp"), QStringLiteral("-d"), rootFolder, QStringLiteral("-f"),
             passwd, QStringLiteral("-F"), database, QStringLiteral("-m")},
            m_password + '\n' + m_password + '\n');
    // pure-pw hashes with argon2id, which costs the server seconds of a core per login. Suites that log
    // in hundreds of times beside each other starved one another's logins past the client's two-minute
    // wait, so the account gets SHA-512 crypt, which pure-ftpd checks in a millisecond. The benchmark of
    // publishing still measures pure-pw's own hash.
    QList<QByteArray> entry = readFile(passwd).split(':');
    // The file holds a single account, "tester:hash:...", so field 1 of the whole text is its
    // hash. A SHA-512 crypt hash contains no colon, so joining restores the record. The line end
    // must be trimmed, or it would split the record in two.
    entry[1] = runTool(QStringLiteral("openssl"),
                       {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")}, m_password)
                   .trimmed();
    writeFile(passwd, entry.join(':'));
    // The server reads the compiled database, not the text file, and would go on using the old
    // hash without this.
    runTool(purePw, {QStringLiteral("mkdb"), database, QStringLiteral("-f"), passwd});
    run(pureFtpd, [&](quint16 port) {
        // A limit of 3 connections is passed as "3"; 0 or less becomes 100, the same as the limit
        // for all clients together.
        QStringList arguments{QStringLiteral("--bind"),
                              QStringLiteral("127.0.0.1,%1").arg(port),
                              QStringLiteral("--login"),
                              QStringLiteral("puredb:") + database,
                              QStringLiteral("--noanonymous"),
                              QStringLiteral("--dontresolve"),
                              QStringLiteral("--chrooteveryone"),
                              QStringLiteral("--maxclientsnumber"),
                              QStringLiteral("100"),
                              QStringLiteral("--maxclientsperip"),
                              QString::number(m_connectionsPerAddress > 0 ? m_connectionsPerAddress : 100)};
        if (m_protection == FtpServerProtection::Tls) {
            const TestCertificates& certificates = TestCertificates::shared();
            // Level 3 refuses unencrypted data connections as well as unencrypted logins.
            arguments << QStringLiteral("--tls=3") << QStringLiteral("--certfile")
                      << (m_certificate == FtpServerCertificate::ForeignName ? certificates.foreignNameCombined
                                                                             : certificates.serverCombined);
        }
        return arguments;
    });
}

// Starts the server and waits until its port answers with a greeting. A port found free can be taken by
// another test's connection before the server binds it, and a server that never greets there is started
// once more on another port; the failure names what the last probe saw.
int TlsFtpServer::sessions() const
{
    // Counts the processes whose parent is the server, as a snapshot. Processes further down the
    // tree are not counted.
    const QByteArray server = QByteArray::number(m_process.processId());
    int count = 0;
    for (const QString& process : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue; // not a process, or one that has just gone
        }
        // "pid (name) state ppid ...": the name may hold anything, so the fields are read after its end.
        const QByteArray line = stat.readAll();
        // With "812 (a) b) S 640 1" the last ")" is the end of the name; skipping it and the space
        // leaves "S 640 1", so field 1 is the parent, 640.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == server) {
            ++count;
        }
    }
    return count;
}

// argumentsFor is called once per attempt with that attempt's port, and may write files that name
// it. m_port is final only when this returns.
void TlsFtpServer::run(const QString& program, const std::function<QStringList(quint16 port)>& argumentsFor)
{
    constexpr int attempts = 2;
    QString seen;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        m_port = freePort();
        startDying(m_process, program, argumentsFor(m_port));
        // Two attempts share the minute, 30 seconds each. The deadline is looked at after a probe,
        // so an attempt can run over by one probe, about 6 seconds.
        const QDeadlineTimer deadline(std::chrono::milliseconds(startLimit) / attempts);
        for (;;) {
            // A server that has exited fails the start at once with its status; the second attempt
            // is for one that keeps running without a greeting.
            if (m_process.state() != QProcess::Running) {
                failToStart(name(), QStringLiteral("the process ended with status %1").arg(m_process.exitCode()));
            }
            // Each round uses a fresh socket, which closes its connection when it goes out of
            // scope.
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (!probe.waitForConnected(1000)) {
                seen = probe.errorString();
            } else if (!probe.waitForReadyRead(5000)) {
                seen = QStringLiteral("a connection that sent nothing for 5 seconds");
            } else {
                const QByteArray greeting = probe.readAll();
                // 220 is FTP's reply for a service that is ready. Another reply, such as 421 from
                // a server that turns clients away, is remembered for the failure and the probing
                // goes on.
                if (greeting.startsWith("220")) {
                    return;
                }
                seen = QStringLiteral("\"%1\"").arg(QString::fromLatin1(greeting.left(80)));
            }
            if (deadline.hasExpired()) {
                break;
            }
            QThread::msleep(50);
        }
        // QProcess does not start a second program while one is running, so the old server has to
        // end before the next attempt.
        stop(m_process);
    }
    failToStart(name(), QStringLiteral("no greeting within a minute on two ports; the last probe saw %1").arg(seen));
}

RecordingProxy::RecordingProxy(quint16 targetPort)
{
    const QString record = m_scratch.filePath(QStringLiteral("record"));
    // Creates the record empty, so that received() finds a file even before the proxy has written
    // anything.
    QFile(record).open(QIODevice::WriteOnly);
    startDying(m_process, QStringLiteral("/usr/bin/python3"),
               {sourceDir() + QStringLiteral("/tests/harness/recording_proxy.py"), QStringLiteral("--target-port"),
                QString::number(targetPort), QStringLiteral("--record"), record});
    // The proxy chooses its own port and prints it as its first line, so no free port has to be
    // guessed here.
    m_port = readPortLine(m_process, QStringLiteral("the recording proxy"));
}

RecordingProxy::~RecordingProxy()
{
    // Ends the proxy before the scratch folder with its record is removed.
    stop(m_process);
}

QByteArray RecordingProxy::received() const
{
    // The file is read again on each call and holds what the proxy has written by then, so a test
    // should let its traffic finish first.
    return readFile(m_scratch.filePath(QStringLiteral("record")));
}

} // namespace au::test
