#include "net/https_source.h"

#include <QMap>
#include <QString>

#include <gtest/gtest.h>

namespace au::net {
namespace {

// Which proxy a request to a host takes, from the variables curl reads, as curl takes it.
struct ProxyCase {
    const char* name;
    QMap<QString, QString> environment;
    const char* host;
    const char* proxy; // empty: none
};

void PrintTo(const ProxyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyFromEnvironment : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyFromEnvironment, IsTheOneCurlWouldTake)
{
    const ProxyCase& c = GetParam();
    const auto environment = [&c](const char* name) { return c.environment.value(QString::fromLatin1(name)); };
    EXPECT_EQ(proxyFromEnvironment(QString::fromLatin1(c.host), environment), QString::fromLatin1(c.proxy));
}

const QString kHttps = QStringLiteral("https_proxy");
const QString kHttpsUpper = QStringLiteral("HTTPS_PROXY");
const QString kAll = QStringLiteral("all_proxy");
const QString kNo = QStringLiteral("no_proxy");
const QString kNoUpper = QStringLiteral("NO_PROXY");
const QString kHttp = QStringLiteral("http_proxy");
const QString kProxy = QStringLiteral("http://proxy.corp:3128");

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyFromEnvironment,
    ::testing::Values(
        ProxyCase{"none", {}, "cdn.example", ""},
        ProxyCase{"https_proxy", {{kHttps, kProxy}}, "cdn.example", "http://proxy.corp:3128"},
        ProxyCase{"upper_case", {{kHttpsUpper, kProxy}}, "cdn.example", "http://proxy.corp:3128"},
        ProxyCase{"without_scheme_is_http",
                  {{kHttps, QStringLiteral("proxy.corp:3128")}},
                  "cdn.example",
                  "http://proxy.corp:3128"},
        ProxyCase{"all_proxy", {{kAll, QStringLiteral("socks5://s.corp:1080")}}, "cdn.example", "socks5://s.corp:1080"},
        ProxyCase{"http_proxy_is_not_for_https", {{kHttp, kProxy}}, "cdn.example", ""},
        ProxyCase{"no_proxy_name", {{kHttps, kProxy}, {kNo, QStringLiteral("cdn.example")}}, "cdn.example", ""},
        ProxyCase{
            "no_proxy_domain_below", {{kHttps, kProxy}, {kNo, QStringLiteral("intra, .example")}}, "a.cdn.example", ""},
        ProxyCase{"no_proxy_domain_other",
                  {{kHttps, kProxy}, {kNo, QStringLiteral("example")}},
                  "myexample",
                  "http://proxy.corp:3128"},
        ProxyCase{"no_proxy_star", {{kHttps, kProxy}, {kNoUpper, QStringLiteral("*")}}, "cdn.example", ""},
        ProxyCase{"no_proxy_address", {{kHttps, kProxy}, {kNo, QStringLiteral("127.0.0.1,::1")}}, "127.0.0.1", ""},
        ProxyCase{"no_proxy_range", {{kHttps, kProxy}, {kNo, QStringLiteral("10.0.0.0/8")}}, "10.2.3.4", ""},
        ProxyCase{"no_proxy_range_other",
                  {{kHttps, kProxy}, {kNo, QStringLiteral("10.0.0.0/8")}},
                  "192.168.1.2",
                  "http://proxy.corp:3128"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
} // namespace au::net
