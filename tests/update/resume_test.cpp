// A download broken off (the program killed, the connection lost) continues where it stopped, only into
// the same signed file, and a cap on the transfer rate holds. The server's transfer log shows the bytes
// it sent, its transcript the REST it was asked for.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"
#include "verify/sha256.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

namespace au::test {
namespace {

const QByteArray kRemote = "/product/bin/big.bin";
const QString kPart = QStringLiteral("Update/big.bin.autoupdate-part");
const QString kRecord = QStringLiteral("Update/big.bin.autoupdate-part-sha256");

// Bytes that differ at every position of a large file, so that a block fetched twice or skipped shows.
QByteArray bigContent(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 word = static_cast<quint64>(i) * 0x9E3779B97F4A7C15ULL;
        std::memcpy(bytes.data() + i, &word, std::min<qint64>(8, size - i));
    }
    return bytes;
}

QByteArray recordOf(const QByteArray& content)
{
    return verify::digestToHex(verify::Sha256::of(content)) + ' ' + QByteArray::number(content.size()) + '\n';
}

class Resume : public UpdateTest {
protected:
    // Release 2: one program file of the given content.
    void publish(const QByteArray& content)
    {
        m_product.version(2, 1);
        m_product.file("bin/big.bin", content);
        m_product.manifest("2.ini", {{"bin/big.bin", "BIN"}});
        m_product.sign(releaseKey());
        writeDavazire(1);
    }

    bool checkAndDownload()
    {
        updater().FormCreate();
        EXPECT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
            << updater().lastCheckFailure().toStdString();
        return updater().download();
    }

    // The bytes the server sent for each RETR of the program file, in order.
    [[nodiscard]] std::vector<qint64> sentOfTheFile() const
    {
        std::vector<qint64> sent;
        for (const QByteArray& line : m_server->transferLog()) {
            if (line.startsWith(QByteArray("RETR " + kRemote + ' '))) {
                sent.push_back(line.mid(line.lastIndexOf("bytes=") + 6).toLongLong());
            }
        }
        return sent;
    }

    [[nodiscard]] QList<QByteArray> restsSent() const
    {
        QList<QByteArray> rests;
        for (const QByteArray& line : m_server->transcript()) {
            if (line.startsWith("REST ")) {
                rests.append(line);
            }
        }
        return rests;
    }

    [[nodiscard]] int installedVersion() const
    {
        return IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1);
    }
};

// The program is killed half-way through a 64 MiB file. The next run continues the part it left and the
// server sends only the rest; the file installed is the signed one.
TEST_F(Resume, AKilledDownloadFetchesOnlyTheRest)
{
    constexpr qint64 kSize = 64LL << 20;
    constexpr qint64 kHalf = kSize / 2;
    const QByteArray content = bigContent(kSize);
    publish(content);
    // The server sends half of the file and then nothing more, so the part stands still where the
    // program is killed.
    startServer(FtpServer::Options{.breakAfter = kHalf, .breakMode = FtpBreakMode::Stall});
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    const auto clients = startClients(QStringLiteral(AU_UPDATE_CLIENT_CHILD), {m_appDir});
    ASSERT_TRUE(clients[0]->waitForStarted(60000)) << clients[0]->errorString().toStdString();
    const QDeadlineTimer deadline(std::chrono::minutes(3));
    while (QFileInfo(appFile(kPart)).size() < kHalf && !deadline.hasExpired() &&
           clients[0]->state() == QProcess::Running) {
        QThread::msleep(20);
    }
    ASSERT_EQ(clients[0]->state(), QProcess::Running) << clients[0]->readAll().toStdString();
    clients[0]->kill();
    ASSERT_TRUE(clients[0]->waitForFinished(60000));
    ASSERT_EQ(QFileInfo(appFile(kPart)).size(), kHalf);
    EXPECT_EQ(readFile(appFile(kRecord)), recordOf(content));
    EXPECT_EQ(installedVersion(), 1);

    startServer();
    EXPECT_TRUE(checkAndDownload()) << rowStatuses().join(QLatin1Char(' ')).toStdString();

    EXPECT_EQ(restsSent(), QList<QByteArray>{"REST " + QByteArray::number(kHalf)});
    EXPECT_EQ(sentOfTheFile(), std::vector<qint64>{kSize - kHalf});
    EXPECT_EQ(verify::Sha256::of(readFile(appFile(QStringLiteral("big.bin")))), verify::Sha256::of(content));
    EXPECT_EQ(installedVersion(), 2);
    EXPECT_FALSE(QFile::exists(appFile(kPart)));
    EXPECT_FALSE(QFile::exists(appFile(kRecord)));
}

// What a broken transfer leaves behind when the connection is lost: the part and its record, and only
// those; the installation stays on the old release.
TEST_F(Resume, ALostConnectionLeavesThePartAndItsRecord)
{
    constexpr qint64 kSize = 3 << 20;
    const QByteArray content = bigContent(kSize);
    publish(content);
    startServer(FtpServer::Options{.breakAfter = 1 << 20, .breakMode = FtpBreakMode::DropControl});

    EXPECT_FALSE(checkAndDownload());

    EXPECT_EQ(rowStatuses(), QStringList{texts::rowFailed()});
    EXPECT_EQ(readFile(appFile(kPart)), content.first(1 << 20));
    EXPECT_EQ(readFile(appFile(kRecord)), recordOf(content));
    EXPECT_EQ(files(QStringLiteral("Update")), (QStringList{QStringLiteral("big.bin.autoupdate-part"),
                                                            QStringLiteral("big.bin.autoupdate-part-sha256")}));
    EXPECT_FALSE(QFile::exists(appFile(QStringLiteral("big.bin"))));
    EXPECT_EQ(installedVersion(), 1);
}

// A part left in the staging folder, and what the next download makes of it.
struct PartCase {
    const char* name;
    std::function<QByteArray(const QByteArray& content)> part;   // the part's bytes
    std::function<QByteArray(const QByteArray& content)> record; // the record's text
    QList<QByteArray> refused;                                   // commands the server refuses
    QList<QByteArray> rests;                                     // the REST commands sent
    std::vector<qint64> sent;                                    // bytes the server sent, per RETR
};

constexpr qint64 kPartFileSize = 3 << 20;
constexpr qint64 kPartLength = 1 << 20;

QByteArray firstPart(const QByteArray& content)
{
    return content.first(kPartLength);
}

class LeftPart : public Resume, public ::testing::WithParamInterface<PartCase> {};

// Whatever the part, the file installed is the signed one; only the way there differs.
TEST_P(LeftPart, IsContinuedOnlyIntoTheSameSignedFile)
{
    const PartCase& c = GetParam();
    const QByteArray content = bigContent(kPartFileSize);
    publish(content);
    startServer(FtpServer::Options{.refused = c.refused});
    writeFile(appFile(kPart), c.part(content));
    writeFile(appFile(kRecord), c.record(content));

    EXPECT_TRUE(checkAndDownload()) << rowStatuses().join(QLatin1Char(' ')).toStdString();

    EXPECT_EQ(restsSent(), c.rests);
    EXPECT_EQ(sentOfTheFile(), c.sent);
    EXPECT_EQ(readFile(appFile(QStringLiteral("big.bin"))), content);
    EXPECT_EQ(installedVersion(), 2);
    EXPECT_FALSE(QFile::exists(appFile(kPart)));
    EXPECT_FALSE(QFile::exists(appFile(kRecord)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftPart,
    ::testing::Values(
        PartCase{"SameFile", firstPart, recordOf, {}, {"REST 1048576"}, {kPartFileSize - kPartLength}},
        // A byte of the part changed: the continued file does not verify, and it is fetched once more whole.
        PartCase{"AlteredPart",
                 [](const QByteArray& content) {
                     QByteArray part = firstPart(content);
                     part[1000] = static_cast<char>(part[1000] ^ 0x55);
                     return part;
                 },
                 recordOf,
                 {},
                 {"REST 1048576"},
                 {kPartFileSize - kPartLength, kPartFileSize}},
        // The part of another release (its record names another digest) is never continued.
        PartCase{"RecordOfAnotherDigest",
                 firstPart,
                 [](const QByteArray& content) { return recordOf(QByteArray(content.size(), 'o')); },
                 {},
                 {},
                 {kPartFileSize}},
        PartCase{"RecordOfAnotherSize",
                 firstPart,
                 [](const QByteArray& content) { return recordOf(content + "x"); },
                 {},
                 {},
                 {kPartFileSize}},
        PartCase{"NoRecord", firstPart, [](const QByteArray&) { return QByteArray(); }, {}, {}, {kPartFileSize}},
        PartCase{"PartLongerThanSigned",
                 [](const QByteArray& content) { return content + "tail"; },
                 recordOf,
                 {},
                 {},
                 {kPartFileSize}},
        // The server refuses REST: the part starts over from its first byte.
        PartCase{"ServerRefusesRest", firstPart, recordOf, {"REST"}, {"REST 1048576"}, {kPartFileSize}}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A hostile local user puts a link where the part would be, with a record that matches: the link is
// removed as a link, the file behind it is neither read into the download nor written.
TEST_F(Resume, APartThatIsALinkIsNeverFollowed)
{
    const QByteArray content = bigContent(kPartFileSize);
    publish(content);
    startServer();
    const QString decoy = m_root.path() + QStringLiteral("/decoy.bin");
    writeFile(decoy, firstPart(content));
    ASSERT_TRUE(QDir().mkpath(appFile(QStringLiteral("Update"))));
    ASSERT_TRUE(QFile::link(decoy, appFile(kPart)));
    writeFile(appFile(kRecord), recordOf(content));

    EXPECT_TRUE(checkAndDownload()) << rowStatuses().join(QLatin1Char(' ')).toStdString();

    EXPECT_TRUE(restsSent().isEmpty());
    EXPECT_EQ(sentOfTheFile(), std::vector<qint64>{kPartFileSize});
    EXPECT_EQ(readFile(appFile(QStringLiteral("big.bin"))), content);
    EXPECT_EQ(readFile(decoy), firstPart(content));
    EXPECT_FALSE(QFileInfo(appFile(kPart)).isSymLink());
}

// max_rate holds a download of a few seconds to its cap, one file on one session or several files on
// several sessions, which share the cap. The cap is the promise, so only going over it fails: a loaded
// machine may be slower. The loopback server could send far faster.
struct CapCase {
    const char* name;
    int files;
    int sessions;
};

class MaxRate : public Resume, public ::testing::WithParamInterface<CapCase> {};

TEST_P(MaxRate, HoldsTheDownloadToItsCap)
{
    constexpr std::int64_t kCap = 1 << 20;
    constexpr qint64 kSize = 4 << 20; // in all, over the files
    const CapCase& c = GetParam();
    m_product.version(2, 1);
    QList<ManifestLine> lines;
    std::vector<QByteArray> contents;
    for (int i = 0; i < c.files; ++i) {
        const QByteArray name = "bin/part" + QByteArray::number(i) + ".bin";
        contents.push_back(bigContent(kSize / c.files + i));
        m_product.file(name, contents.back());
        lines.append(ManifestLine{name, "BIN"});
    }
    m_product.manifest("2.ini", lines);
    m_product.sign(releaseKey());
    writeDavazire(1);
    startServer();
    m_deployment.maxRate = kCap;
    m_deployment.ftpSessions = c.sessions;
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable);
    m_server->clearTranscript();

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(updater().download());
    qint64 total = 0;
    for (const QByteArray& content : contents) {
        total += content.size();
    }
    const double rate = static_cast<double>(total) * 1e9 / static_cast<double>(timer.nsecsElapsed());

    EXPECT_LE(rate, kCap * 1.1);
    for (int i = 0; i < c.files; ++i) {
        EXPECT_EQ(readFile(appFile(QStringLiteral("part%1.bin").arg(i))), contents[static_cast<std::size_t>(i)]);
    }
    // The download's files went over as many sessions as asked for: the check's, and the others that
    // logged in for the download.
    EXPECT_EQ(m_server->transcript().count("USER tester"), c.sessions - 1);
}

INSTANTIATE_TEST_SUITE_P(Sessions, MaxRate,
                         ::testing::Values(CapCase{"OneFileOneSession", 1, 1}, CapCase{"FourFilesFourSessions", 4, 4}),
                         [](const ::testing::TestParamInfo<CapCase>& tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
} // namespace au::test
