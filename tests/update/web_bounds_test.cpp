// What bounds an update from a web server: the certificate (a pin, an authority), time (a server that
// falls silent or trickles), the rate (max_rate), the size (a server that sends more than was signed), and
// a run killed in the middle, which the next run continues with a Range request.
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "harness/web_servers.h"
#include "settings/ini_file.h"
#include "web_source_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <memory>
#include <utility>

namespace au::test {
namespace {

using namespace std::chrono_literals;

// Which authorities the site trusts: the system's, the one that signed the loopback certificate, or one
// that signed nothing the servers show.
enum class Authority { System, TestCa, OtherCa };

struct PinCase {
    const char* name;
    FtpServerCertificate shown; // the certificate nginx shows
    Authority authority;        // ftp_tls_ca
    QByteArray pin;             // ftp_tls_fingerprint as the site wrote it; empty: none
    const char* code;           // of the refusal; empty: the release installs
    const char* says;           // what the refusal says of the certificate
};

void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebCertificate : public WebSource, public ::testing::WithParamInterface<PinCase> {};

// The pin and the authorities of FTP's TLS settings decide over https too: a pin alone accepts its own
// certificate whoever signed it, and refuses any other even where an authority vouches for it; without
// a pin, an authority the site does not trust is refused. A refusal changes nothing, and the server is
// asked for nothing at all.
TEST_P(WebCertificate, ThePinOrTheAuthorityDecides)
{
    const PinCase& c = GetParam();
    const TestCertificates& certificates = TestCertificates::shared();
    publishReleaseTwo(m_product);
    writeFile(m_decoy, "program version 2");
    const WebServer web(m_serverRoot, {}, c.shown);
    useDatabaseWithUpdate(web.origin() + "/product/");
    QByteArray settings;
    if (c.authority != Authority::System) {
        settings += "ftp_tls_ca=" +
                    (c.authority == Authority::TestCa ? certificates.caFile : certificates.otherCaFile).toLocal8Bit() +
                    "\r\n";
    }
    if (!c.pin.isEmpty()) {
        settings += "ftp_tls_fingerprint=" + c.pin + "\r\n";
    }
    writeSiteSettings(settings);
    const std::map<QString, QByteArray> before = picture();

    const int status = run({QStringLiteral("--update"), QStringLiteral("--no-launch")});

    if (QByteArray(c.code).isEmpty()) {
        EXPECT_EQ(status, 0) << m_err.toStdString();
        expectReleaseTwoFiles();
        EXPECT_EQ(gets(web, "/product/bin/prog.exe"), QList<QByteArray>{"HTTP/2.0 200 17 -"});
        return;
    }
    EXPECT_EQ(status, 1) << m_out.toStdString();
    EXPECT_TRUE(m_err.contains(QLatin1String(c.code))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QLatin1String(c.says))) << m_err.toStdString();
    EXPECT_EQ(picture(), before);
    EXPECT_EQ(web.requests(), QList<QByteArray>{});
}

// A fingerprint of no certificate the servers show, in openssl's form.
const QByteArray kWrongPin = "sha256 Fingerprint=" + QByteArray(32, '\xab').toHex(':').toUpper();

INSTANTIATE_TEST_SUITE_P(
    Certificates, WebCertificate,
    ::testing::Values(
        PinCase{"pinned_self_signed_for_another_name", FtpServerCertificate::ForeignName, Authority::System,
                TestCertificates::shared().foreignNameFingerprintLine, "", ""},
        // The bare digits in lower case, as a site may copy them; the authority named signed something else.
        PinCase{"pinned_digits_whatever_the_authority", FtpServerCertificate::SignedForLoopback, Authority::OtherCa,
                TestCertificates::shared().fingerprint.toLower().replace(':', "").split('=').last().trimmed(), "", ""},
        PinCase{"wrong_pin_though_the_authority_vouches", FtpServerCertificate::SignedForLoopback, Authority::TestCa,
                kWrongPin, "E-FTP-TLS", "not the pinned"},
        PinCase{"self_signed_without_a_pin",
                FtpServerCertificate::ForeignName,
                Authority::TestCa,
                {},
                "E-FTP-TLS",
                "certificate was refused"},
        PinCase{"authority_not_trusted_without_a_pin",
                FtpServerCertificate::SignedForLoopback,
                Authority::OtherCa,
                {},
                "E-FTP-TLS",
                "certificate was refused"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A web server that stops sending in the middle: what it does, and where.
enum class Stall {
    TrickleInDownload, // nginx slows the program to a byte a second after its first 256 KiB
    SilentInDownload,  // the program's first 256 KiB, then nothing, the connection open
    SilentInCheck,     // the first bytes of version.ini, then nothing; a mirror serves the release
};

struct StallCase {
    const char* name;
    Stall stall;
    const char* says; // of the download's refusal; empty: the mirror installs
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebStall : public WebSource, public ::testing::WithParamInterface<StallCase> {};

// ftp_timeout bounds a web server that falls silent or trickles, in the check (the next mirror is tried)
// and in the download (the download fails with the reason, nothing is installed, and the next run, from a
// server that answers, installs the release).
TEST_P(WebStall, FailsWithinTheTimeoutAndTheNextSourceServes)
{
    const StallCase& c = GetParam();
    constexpr auto kTimeout = 2s;
    const QByteArray program = bigContent(1 << 20);
    publishReleaseTwo(m_product, program);
    writeFile(m_decoy, "program version 2");
    m_deployment.ftpTimeout = kTimeout;
    std::unique_ptr<WebServer> nginx;
    std::unique_ptr<MisbehavingWebServer> stalling;
    QByteArray origin;
    switch (c.stall) {
    case Stall::TrickleInDownload:
        nginx = std::make_unique<WebServer>(
            m_serverRoot, "location = /product/bin/prog.exe { limit_rate_after 256k; limit_rate 1; }");
        origin = nginx->origin();
        break;
    case Stall::SilentInDownload:
        stalling = std::make_unique<MisbehavingWebServer>(m_serverRoot, "/product/bin/prog.exe", WebMisbehaviour::Stall,
                                                          256 << 10);
        origin = stalling->origin();
        break;
    case Stall::SilentInCheck:
        stalling =
            std::make_unique<MisbehavingWebServer>(m_serverRoot, "/product/version.ini", WebMisbehaviour::Stall, 5);
        origin = stalling->origin();
        break;
    }
    const WebServer good(m_serverRoot);
    if (c.stall == Stall::SilentInCheck) {
        m_deployment.ftpMirrors = parseFtpMirrors(QByteArray(good.origin() + "/product/"));
    }
    useDatabaseWithUpdate(origin + "/product/");

    QElapsedTimer timer;
    timer.start();
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    const std::map<QString, QByteArray> before = picture();
    const bool installed = updater().download();
    const auto took = std::chrono::milliseconds(timer.elapsed());

    // Far more than the time-out and far less than the program would take at a byte a second; a bound
    // that did not hold would hang the test.
    EXPECT_LT(took, 15 * kTimeout);
    if (c.stall == Stall::SilentInCheck) {
        EXPECT_TRUE(installed) << rowStatuses().join(QLatin1Char('|')).toStdString();
        expectReleaseTwoInstalled(program);
        EXPECT_EQ(gets(good, "/product/bin/prog.exe").size(), 1);
        EXPECT_TRUE(naming(stalling->requests(), "bin/prog.exe").isEmpty());
        return;
    }
    EXPECT_FALSE(installed);
    QString reason = updater().notInstalledReason().english();
    for (const DownloadRow& row : updater().form().downloadRows()) {
        reason += QLatin1Char('|') + row.reason;
    }
    EXPECT_TRUE(reason.contains(QLatin1String("E-FTP-CONNECT"))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QLatin1String(c.says))) << reason.toStdString();
    std::map<QString, QByteArray> after = picture();
    std::erase_if(after, [](const auto& entry) { return entry.first.startsWith(QStringLiteral("Update/")); });
    std::map<QString, QByteArray> expected = before;
    std::erase_if(expected, [](const auto& entry) { return entry.first.startsWith(QStringLiteral("Update/")); });
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(m_started.isEmpty());

    // The next run, from a server that answers.
    m_updater.reset();
    m_installStep.reset();
    moveUpdate(origin + "/product/", good.origin() + "/product/");
    EXPECT_TRUE(checkAndDownload()) << updater().lastCheckFailure().toStdString() << " | "
                                    << rowStatuses().join(QLatin1Char('|')).toStdString();
    expectReleaseTwoInstalled(program);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, WebStall,
    ::testing::Values(StallCase{"trickle_in_download", Stall::TrickleInDownload, "the request was given up"},
                      StallCase{"silent_in_download", Stall::SilentInDownload, "the request was given up"},
                      StallCase{"silent_in_check", Stall::SilentInCheck, ""}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct RateCase {
    const char* name;
    int files;
    int sessions;
};

void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebMaxRate : public WebSource, public ::testing::WithParamInterface<RateCase> {};

// max_rate holds a download from a web server to its cap, one file on one connection or several files
// on several, which share the cap. As over FTP, only going over the cap fails: a loaded machine may be
// slower, and nginx on the loopback could send far faster.
TEST_P(WebMaxRate, HoldsTheDownloadToItsCap)
{
    constexpr std::int64_t kCap = 1 << 20;
    constexpr qint64 kSize = 4 << 20; // in all, over the files
    const RateCase& c = GetParam();
    m_product.version(2, 5);
    QList<ManifestLine> lines{{"bin/product.exe", "bin"}, {"scripts/00000005.sql", "SCRIPTS"}};
    m_product.file("bin/product.exe", "#!/bin/sh\necho product 2\n");
    m_product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
    std::vector<QByteArray> contents;
    for (int i = 0; i < c.files; ++i) {
        const QByteArray name = "bin/part" + QByteArray::number(i) + ".bin";
        contents.push_back(bigContent(kSize / c.files + i));
        m_product.file(name, contents.back());
        lines.append(ManifestLine{name, "BIN"});
    }
    m_product.manifest("2.ini", lines);
    m_product.sign(releaseKey());
    const WebServer web(m_serverRoot);
    useDatabaseWithUpdate(web.origin() + "/product/");
    m_deployment.maxRate = kCap;
    m_deployment.ftpSessions = c.sessions;
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(updater().download()) << rowStatuses().join(QLatin1Char('|')).toStdString();
    qint64 total = 0;
    for (const QByteArray& content : contents) {
        total += content.size();
    }
    const double rate = static_cast<double>(total) * 1e9 / static_cast<double>(timer.nsecsElapsed());

    EXPECT_LE(rate, kCap * 1.1);
    for (int i = 0; i < c.files; ++i) {
        EXPECT_EQ(readFile(appFile(QStringLiteral("part%1.bin").arg(i))), contents[static_cast<std::size_t>(i)]);
        EXPECT_EQ(gets(web, "/product/bin/part" + QByteArray::number(i) + ".bin").size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, WebMaxRate,
                         ::testing::Values(RateCase{"one_file_one_session", 1, 1},
                                           RateCase{"four_files_four_sessions", 4, 4}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A server that sends more of the program than its signed 17 bytes: nginx announcing a larger file, or a
// server that announces no length and never ends.
enum class Oversize { Announced, Unannounced };

struct OversizeCase {
    const char* name;
    Oversize oversize;
    const char* says;
};

void PrintTo(const OversizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebOversize : public WebSource, public ::testing::WithParamInterface<OversizeCase> {};

// The transfer stops at the signed size (or before it begins, when the server announces more), the file
// is refused, and nothing outside the staging folder changes, nor anything of the release stays in it.
TEST_P(WebOversize, StopsAtTheSignedSizeAndChangesNothing)
{
    const OversizeCase& c = GetParam();
    constexpr qint64 kLarger = 64LL << 20;
    publishReleaseTwo(m_product);
    writeFile(m_decoy, "program version 2");
    const QString larger = m_root.path() + QStringLiteral("/larger");
    writeFile(larger, "program version 2" + bigContent(kLarger));
    std::unique_ptr<WebServer> nginx;
    std::unique_ptr<MisbehavingWebServer> endless;
    if (c.oversize == Oversize::Announced) {
        nginx = std::make_unique<WebServer>(m_serverRoot, "location = /product/bin/prog.exe { alias " +
                                                              QFile::encodeName(larger) + "; }");
        useDatabaseWithUpdate(nginx->origin() + "/product/");
    } else {
        endless =
            std::make_unique<MisbehavingWebServer>(m_serverRoot, "/product/bin/prog.exe", WebMisbehaviour::Endless);
        useDatabaseWithUpdate(endless->origin() + "/product/");
    }
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    const std::map<QString, QByteArray> before = picture();

    EXPECT_FALSE(updater().download());

    QString reason = updater().notInstalledReason().english();
    for (const DownloadRow& row : updater().form().downloadRows()) {
        reason += QLatin1Char('|') + row.reason;
    }
    EXPECT_TRUE(reason.contains(QLatin1String("E-FTP-FETCH"))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QLatin1String(c.says))) << reason.toStdString();
    const auto outsideStaging = [](std::map<QString, QByteArray> entries) {
        std::erase_if(entries, [](const auto& entry) { return entry.first.startsWith(QStringLiteral("Update/")); });
        return entries;
    };
    const std::map<QString, QByteArray> after = picture();
    EXPECT_EQ(outsideStaging(after), outsideStaging(before));
    for (const auto& [name, entry] : after) {
        EXPECT_TRUE(!name.startsWith(QStringLiteral("Update/")) || entry == "<folder>") << name.toStdString();
    }
    EXPECT_TRUE(m_started.isEmpty());
    // The server was stopped long before the end of what it had (the endless one has no end).
    QList<QByteArray> sent = nginx ? gets(*nginx, "/product/bin/prog.exe") : naming(endless->requests(), "prog.exe");
    const QDeadlineTimer logged(10s);
    while (sent.isEmpty() && endless && !logged.hasExpired()) {
        QThread::msleep(20);
        sent = naming(endless->requests(), "prog.exe");
    }
    ASSERT_FALSE(sent.isEmpty());
    for (const QByteArray& line : sent) {
        const QList<QByteArray> fields = line.split(' ');
        const qint64 bytes = fields.size() >= 3 ? fields[fields.size() - (nginx ? 2 : 1)].toLongLong() : -1;
        EXPECT_TRUE(bytes >= 0 && bytes < kLarger / 2) << line.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WebOversize,
    ::testing::Values(OversizeCase{"announced_by_nginx", Oversize::Announced, "announced more than"},
                      OversizeCase{"unannounced_and_endless", Oversize::Unannounced, "sent more than"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The program killed in the middle of a file nginx serves slowly: the part it left is continued by the
// next run with a Range request (nginx answers 206 with the rest), the file installed is the signed one,
// and the killed run changed nothing outside the staging folder.
TEST_F(WebSource, ARunKilledMidTransferIsContinuedWithARange)
{
    constexpr qint64 kSize = 4LL << 20;
    const QByteArray content = bigContent(kSize);
    const QString part = appFile(QStringLiteral("Update/prog.exe.autoupdate-part"));
    publishReleaseTwo(m_product, content);
    writeFile(m_decoy, "program version 2");
    const WebServer web(m_serverRoot, "location = /product/bin/prog.exe { limit_rate 1m; }");
    useDatabaseWithUpdate(web.origin() + "/product/");
    writeSiteSettings("ftp_tls_ca=" + TestCertificates::shared().caFile.toLocal8Bit() + "\r\n");
    // What a run may leave before its install: the staging folder, its lock, and what its check keeps
    // (the accepted release, version.ini, updatelog.txt).
    const auto outsideStaging = [this] {
        std::map<QString, QByteArray> entries = picture();
        std::erase_if(entries, [](const auto& entry) {
            return entry.first.startsWith(QStringLiteral("Update")) || entry.first.startsWith(QLatin1Char('.')) ||
                   entry.first == QStringLiteral("version.ini") || entry.first == QStringLiteral("updatelog.txt");
        });
        return entries;
    };
    const std::map<QString, QByteArray> before = outsideStaging();

    const auto clients = startClients(QStringLiteral(AU_UPDATE_CLIENT_CHILD), {m_appDir});
    ASSERT_TRUE(clients[0]->waitForStarted(60000)) << clients[0]->errorString().toStdString();
    const QDeadlineTimer deadline(std::chrono::minutes(2));
    while (QFileInfo(part).size() < (1 << 20) && !deadline.hasExpired() && clients[0]->state() == QProcess::Running) {
        QThread::msleep(10);
    }
    ASSERT_EQ(clients[0]->state(), QProcess::Running) << clients[0]->readAll().toStdString();
    clients[0]->kill();
    ASSERT_TRUE(clients[0]->waitForFinished(60000));
    const qint64 left = QFileInfo(part).size();
    ASSERT_GT(left, 0);
    ASSERT_LT(left, kSize);
    EXPECT_EQ(outsideStaging(), before);

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();

    const QList<QByteArray> asked = gets(web, "/product/bin/prog.exe");
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.last(),
              "HTTP/2.0 206 " + QByteArray::number(kSize - left) + " bytes=" + QByteArray::number(left) + '-');
    expectReleaseTwoFiles(content);
    EXPECT_EQ(readFile(m_decoy), "program version 2");
}

} // namespace
} // namespace au::test
