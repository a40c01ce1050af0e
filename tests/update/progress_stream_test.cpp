// Which stream decides whether the download's progress line is drawn: standard error, where the line
// goes, and not standard output, where the result lines go. The program runs with one of the two on a
// pseudo-terminal and the other on a pipe, both ways round; the line appears only when standard error is
// the terminal, and never on the other stream.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "update_fixture.h"

#include <QFile>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <pty.h>
#include <vector>

namespace au::test {
namespace {

struct StreamCase {
    const char* name;
    bool errorOnTerminal; // standard error on the terminal and standard output on a pipe, or the reverse
};

// What the program wrote to the terminal and to the pipe, and how it ended.
struct Streams {
    QByteArray terminal;
    QByteArray pipe;
    int status = -1;
};

// Runs program with arguments, one of its output streams on a new pseudo-terminal, the other on a pipe.
Streams runOnTerminal(const QString& program, const QStringList& arguments, bool errorOnTerminal)
{
    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString& argument : arguments) {
        storage.push_back(QFile::encodeName(argument));
    }
    std::vector<char*> argv;
    for (QByteArray& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    Streams streams;
    int master = -1;
    int slave = -1;
    int pipeEnds[2] = {-1, -1};
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "no pseudo-terminal or pipe";
        return streams;
    }
    const int devNull = ::open("/dev/null", O_RDONLY);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(slave, errorOnTerminal ? STDERR_FILENO : STDOUT_FILENO);
        ::dup2(pipeEnds[1], errorOnTerminal ? STDOUT_FILENO : STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(pipeEnds[1]);
    ::close(devNull);
    // Both until their ends: the pipe's end of file, the terminal's EIO once no process holds it.
    pollfd ends[2] = {{master, POLLIN, 0}, {pipeEnds[0], POLLIN, 0}};
    QByteArray* into[2] = {&streams.terminal, &streams.pipe};
    int open = 2;
    while (open > 0 && ::poll(ends, 2, 300'000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, got);
            } else {
                ::close(ends[i].fd);
                ends[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& end : ends) {
        if (end.fd >= 0) {
            ::close(end.fd);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        streams.status = WEXITSTATUS(status);
    }
    return streams;
}

class ProgressStream : public UpdateTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ProgressStream, TheLineIsDrawnOnlyWhenStandardErrorIsTheTerminal)
{
    m_product.version(3, 1);
    m_product.file("bin/prog.exe", QByteArray(3 * 1024 * 1024, 'p'));
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    startServer();
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    writeDavazire(2);
    const QString program = appFile(QStringLiteral("autoupdate"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));

    const bool errorOnTerminal = GetParam().errorOnTerminal;
    const Streams streams =
        runOnTerminal(program, {QStringLiteral("--update"), QStringLiteral("--no-launch")}, errorOnTerminal);

    EXPECT_EQ(streams.status, 0) << streams.terminal.toStdString() << streams.pipe.toStdString();
    // The terminal ends its lines with "\r\n"; a carriage return of the program's own is a redrawn line.
    QByteArray terminal = streams.terminal;
    terminal.replace("\r\n", "\n");
    const QByteArray& out = errorOnTerminal ? streams.pipe : terminal;
    const QByteArray& err = errorOnTerminal ? terminal : streams.pipe;
    EXPECT_TRUE(out.contains("row: bin/prog.exe\t")) << out.toStdString();
    EXPECT_FALSE(out.contains('\r')) << out.toStdString();
    EXPECT_FALSE(out.contains('\x1b')) << out.toStdString();
    if (errorOnTerminal) {
        // The line names the file being fetched, and redraws itself.
        EXPECT_TRUE(err.contains("bin/prog.exe")) << err.toStdString();
        EXPECT_TRUE(err.contains('\r') || err.contains('\x1b')) << err.toStdString();
    } else {
        EXPECT_FALSE(err.contains("bin/prog.exe")) << err.toStdString();
        EXPECT_FALSE(err.contains('\r')) << err.toStdString();
        EXPECT_FALSE(err.contains('\x1b')) << err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ProgressStream,
                         ::testing::Values(StreamCase{"ErrorOnTheTerminalOutputOnAPipe", true},
                                           StreamCase{"OutputOnTheTerminalErrorOnAPipe", false}),
                         [](const ::testing::TestParamInfo<StreamCase>& tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
} // namespace au::test
