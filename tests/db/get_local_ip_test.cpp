#include "db/database_link.h"
#include "harness/test_paths.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <sched.h>

namespace au {
namespace {

constexpr int kNoNamespaces = 3;

struct Outcome {
    bool skipped = false;
    bool found = false;
    QByteArray address;
};

// Runs GetLocalIP in a child that has a host name and a hosts file of its own (private UTS and mount
// namespaces, so the machine is not touched). Names that the hosts file lacks go to a name server on
// a loopback port where nothing answers, so a failed lookup is quick.
Outcome getLocalIpWith(const QByteArray& hostName, const QByteArray& hosts)
{
    QTemporaryDir folder;
    const QString hostsPath = folder.filePath(QStringLiteral("hosts"));
    const QString resolvPath = folder.filePath(QStringLiteral("resolv.conf"));
    test::writeFile(hostsPath, hosts);
    test::writeFile(resolvPath, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    const QByteArray hostsFile = QFile::encodeName(hostsPath);
    const QByteArray resolvFile = QFile::encodeName(resolvPath);

    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) {
        return {true, false, {}};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(hostsFile.constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            ::sethostname(hostName.constData(), static_cast<std::size_t>(hostName.size())) != 0) {
            ::_exit(kNoNamespaces);
        }
        ::mount(resolvFile.constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
        QString address = QStringLiteral("untouched");
        const bool found = GetLocalIP(address);
        const QByteArray reply = (found ? "1" : "0") + address.toLatin1();
        const bool written =
            ::write(pipe[1], reply.constData(), static_cast<std::size_t>(reply.size())) == reply.size();
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    QByteArray reply;
    std::array<char, 256> buffer{};
    for (ssize_t n = 0; (n = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
        reply.append(buffer.data(), n);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) {
        return {true, false, {}};
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reply.isEmpty());
    return {false, reply.startsWith('1'), reply.mid(1)};
}

struct LookupCase {
    const char* label;
    QByteArray hosts;
    bool found;
    QByteArray address;
};

void PrintTo(const LookupCase& c, std::ostream* out)
{
    *out << c.label;
}

class GetLocalIpTest : public testing::TestWithParam<LookupCase> {};

TEST_P(GetLocalIpTest, GivesTheFirstIPv4AddressOfTheHostNameInDottedDecimal)
{
    const Outcome outcome = getLocalIpWith("au-test-host", GetParam().hosts);
    if (outcome.skipped) {
        GTEST_SKIP() << "this user may not create namespaces";
    }
    EXPECT_EQ(outcome.found, GetParam().found);
    EXPECT_EQ(outcome.address, GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, GetLocalIpTest,
    testing::Values(LookupCase{"private_address", "192.168.0.5 au-test-host\n", true, "192.168.0.5"},
                    LookupCase{"high_bytes_unsigned", "255.254.253.252 au-test-host\n", true, "255.254.253.252"},
                    LookupCase{"ipv6_is_passed_over", "fe80::1 au-test-host\n10.1.2.3 au-test-host\n", true,
                               "10.1.2.3"},
                    LookupCase{"only_ipv6_leaves_the_address", "fe80::1 au-test-host\n", false, "untouched"},
                    LookupCase{"unknown_name_leaves_the_address", "10.1.2.3 other-host\n", false, "untouched"}),
    [](const testing::TestParamInfo<LookupCase>& caseInfo) { return std::string(caseInfo.param.label); });

} // namespace
} // namespace au
