#include "harness/mariadb_server.h"

#include "harness/test_failure.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <signal.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace au::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartWait = 120s;
constexpr auto kStopWait = 60s;
constexpr int kClientWaitMs = 120'000;
constexpr int kPortAttempts = 5;

// A file descriptor that closes itself; -1 stands for none.
class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    explicit operator bool() const { return m_fd >= 0; }
    int operator*() const { return m_fd; }

private:
    int m_fd;
};

QString program(const QString& name)
{
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty()) {
        return onPath;
    }
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

// A port that nothing listens on at this moment. Another process may still take it before the
// server does; the caller then tries again with another one.
std::uint16_t freePort()
{
    const Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(*socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(*socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port)
{
    const Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(*socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The child dies with the test program, whatever ends it; a server left behind would hold its port
// and its data folder for ever.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Starts a long-running program with its output in logPath. Only async-signal-safe calls happen
// between fork and exec, so everything the child needs is prepared before.
pid_t spawn(const QString& executable, const QStringList& arguments, const QString& logPath)
{
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(executable));
    for (const QString& argument : arguments) {
        storage.push_back(QFile::encodeName(argument));
    }
    std::vector<char*> argv;
    for (QByteArray& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const Fd log(::open(QFile::encodeName(logPath).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    const Fd devNull(::open("/dev/null", O_RDONLY));
    if (!log || !devNull) {
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        dieWithParent();
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(*devNull, STDIN_FILENO);
        ::dup2(*log, STDOUT_FILENO);
        ::dup2(*log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

struct ProcessResult {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

ProcessResult run(const QString& executable, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.setChildProcessModifier(dieWithParent);
    process.start(executable, arguments);
    ProcessResult result;
    if (!process.waitForStarted()) {
        result.errors = process.errorString().toUtf8();
        return result;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(kClientWaitMs)) {
        process.kill();
        process.waitForFinished();
        result.errors = QByteArrayLiteral("timed out: ") + process.readAllStandardError();
        return result;
    }
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

MariaDbServer& MariaDbServer::shared()
{
    static MariaDbServer server;
    return server;
}

MariaDbServer::MariaDbServer()
    : m_folder(QDir::tempPath() + QStringLiteral("/au-mariadb-XXXXXX"))
{
    if (!m_folder.isValid()) {
        AU_FAIL_RUNNING_TEST("cannot create a folder for the MariaDB server: " + m_folder.errorString().toStdString());
        throw std::runtime_error("no MariaDB server");
    }
    const QString data = m_folder.filePath(QStringLiteral("data"));
    m_socket = m_folder.filePath(QStringLiteral("mariadbd.sock"));
    // The bootstrap and the server keep their temporary tables in a folder of their own. Every mariadbd
    // that starts removes the files of its tmpdir that look like temporary tables (#sql*), its own
    // leftovers as it thinks; in a shared /tmp those are the live tables of another test program's
    // bootstrap, which then fails ("Could not remove temporary table ... error: 2").
    if (!QDir().mkpath(tmpdir())) {
        AU_FAIL_RUNNING_TEST("cannot create the MariaDB server's temporary folder " + tmpdir().toStdString());
        throw std::runtime_error("no MariaDB server");
    }

    QStringList install{QStringLiteral("--no-defaults"), QStringLiteral("--datadir=") + data,
                        QStringLiteral("--tmpdir=") + tmpdir(),
                        QStringLiteral("--auth-root-authentication-method=normal"), QStringLiteral("--skip-test-db")};
    if (runningAsRoot()) {
        install << QStringLiteral("--user=root");
    }
    const ProcessResult installed = run(program(QStringLiteral("mariadb-install-db")), install);
    if (installed.exitCode != 0) {
        AU_FAIL_RUNNING_TEST("mariadb-install-db failed:\n" + installed.output.toStdString() +
                             installed.errors.toStdString());
        throw std::runtime_error("no MariaDB server");
    }

    if (!makeCertificates()) {
        throw std::runtime_error("no MariaDB server");
    }

    bool started = false;
    for (int attempt = 0; attempt < kPortAttempts && !started; ++attempt) {
        started = startOn(freePort());
    }
    if (!started) {
        AU_FAIL_RUNNING_TEST("mariadbd did not start:\n" +
                             fileText(m_folder.filePath(QStringLiteral("error.log"))).toStdString());
        stop();
        throw std::runtime_error("no MariaDB server");
    }

    admin("CREATE USER '" + user() + "'@'%' IDENTIFIED BY '" + password() + "';\nGRANT ALL PRIVILEGES ON *.* TO '" +
          user() + "'@'%';");
}

MariaDbServer::~MariaDbServer()
{
    stop();
}

bool MariaDbServer::startOn(std::uint16_t port)
{
    if (port == 0) {
        return false;
    }
    QStringList arguments{QStringLiteral("--no-defaults"),
                          QStringLiteral("--datadir=") + m_folder.filePath(QStringLiteral("data")),
                          QStringLiteral("--tmpdir=") + tmpdir(),
                          QStringLiteral("--socket=") + m_socket,
                          QStringLiteral("--port=") + QString::number(port),
                          QStringLiteral("--bind-address=127.0.0.1"),
                          QStringLiteral("--skip-name-resolve"),
                          QStringLiteral("--pid-file=") + m_folder.filePath(QStringLiteral("mariadbd.pid")),
                          QStringLiteral("--log-error=") + m_folder.filePath(QStringLiteral("error.log")),
                          QStringLiteral("--innodb-buffer-pool-size=32M"),
                          QStringLiteral("--ssl-ca=") + caFile(),
                          QStringLiteral("--ssl-cert=") + m_folder.filePath(QStringLiteral("server-cert.pem")),
                          QStringLiteral("--ssl-key=") + m_folder.filePath(QStringLiteral("server-key.pem"))};
    if (runningAsRoot()) {
        arguments << QStringLiteral("--user=root");
    }
    m_pid = spawn(program(QStringLiteral("mariadbd")), arguments, m_folder.filePath(QStringLiteral("output.log")));
    if (m_pid < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1; // most often the port was taken in the meantime
            return false;
        }
        if (accepts(port)) {
            m_port = port;
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    stop();
    return false;
}

bool MariaDbServer::makeCertificates()
{
    const QString openssl = program(QStringLiteral("openssl"));
    const auto file = [this](const char* name) { return m_folder.filePath(QLatin1String(name)); };
    const QString days = QStringLiteral("2");
    // Two authorities, each a self-signed certificate; the first signs the server's certificate.
    const QList<QStringList> steps = {
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), file("ca-key.pem"), QStringLiteral("-out"), caFile(), QStringLiteral("-days"), days,
         QStringLiteral("-subj"), QStringLiteral("/CN=autoupdate test authority")},
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), file("other-ca-key.pem"), QStringLiteral("-out"), otherCaFile(),
         QStringLiteral("-days"), days, QStringLiteral("-subj"), QStringLiteral("/CN=autoupdate other authority")},
        {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), file("server-key.pem"), QStringLiteral("-out"), file("server.csr"),
         QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
        {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), file("server.csr"),
         QStringLiteral("-CA"), caFile(), QStringLiteral("-CAkey"), file("ca-key.pem"),
         QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), file("server-cert.pem"), QStringLiteral("-days"),
         days, QStringLiteral("-extfile"), file("server.ext")},
    };
    QFile extensions(file("server.ext"));
    if (!extensions.open(QIODevice::WriteOnly) ||
        extensions.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") < 0) {
        AU_FAIL_RUNNING_TEST("cannot write the certificate extensions");
        return false;
    }
    extensions.close();
    for (const QStringList& step : steps) {
        const ProcessResult made = run(openssl, step);
        if (made.exitCode != 0) {
            AU_FAIL_RUNNING_TEST("openssl " + step.join(u' ').toStdString() + " failed:\n" + made.output.toStdString() +
                                 made.errors.toStdString());
            return false;
        }
    }
    return true;
}

void MariaDbServer::pause()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGSTOP);
    }
}

void MariaDbServer::resume()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGCONT);
    }
}

void MariaDbServer::stop() noexcept
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    m_pid = -1;
}

QByteArray MariaDbServer::createDatabase()
{
    const QByteArray name = "au_test_" + QByteArray::number(++m_databases);
    admin("CREATE DATABASE `" + name + "`");
    return name;
}

void MariaDbServer::dropDatabase(const QByteArray& name)
{
    admin("DROP DATABASE IF EXISTS `" + name + "`");
}

QByteArray MariaDbServer::admin(const QByteArray& sql, const QByteArray& database)
{
    QStringList arguments{QStringLiteral("--no-defaults"),
                          QStringLiteral("--protocol=socket"),
                          QStringLiteral("--socket=") + m_socket,
                          QStringLiteral("--user=root"),
                          QStringLiteral("--batch"),
                          QStringLiteral("--skip-column-names"),
                          QStringLiteral("--default-character-set=latin1")};
    if (!database.isEmpty()) {
        arguments << QString::fromLatin1(database);
    }
    const ProcessResult result = run(program(QStringLiteral("mariadb")), arguments, sql);
    if (result.exitCode != 0) {
        AU_FAIL_RUNNING_TEST("admin SQL failed: " + sql.toStdString() + "\n" + result.errors.toStdString());
        return {};
    }
    QByteArray output = result.output;
    if (output.endsWith('\n')) {
        output.chop(1);
    }
    return output;
}

QList<QByteArray> MariaDbServer::sessionsOfTestUser()
{
    const QByteArray ids = admin("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + user() + "'");
    return ids.isEmpty() ? QList<QByteArray>() : ids.split('\n');
}

} // namespace au::test
