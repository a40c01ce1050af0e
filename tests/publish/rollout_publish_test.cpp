// A rollout and a key change as a vendor runs them: the publisher against a real pure-ftpd, and real sites
// (the autoupdate program in installations of their own) checking and updating from it. The sites' groups
// are set in their state files; each refusal leaves the product folder, the server and the sites as they
// were.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "verify/minisign.h"
#include "verify/process_runner.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <pwd.h>

namespace au::test {
namespace {

const ScrambleKey kScrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};
const QString kState = QStringLiteral(".autoupdate-state");

std::map<QString, QByteArray> treeOf(const QString& folder, const QStringList& leaveOut = {})
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!leaveOut.contains(relative)) {
            files[relative] = readFile(path);
        }
    }
    return files;
}

void giveToFtpAccount(const QString& folder)
{
    const passwd* const account = ::getpwnam("ftp");
    ASSERT_NE(account, nullptr) << "the system has no ftp account";
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), account->pw_uid, account->pw_gid), 0);
}

QString lineOf(const QByteArray& output, const QString& prefix)
{
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix)) {
            return line;
        }
    }
    return {};
}

class VendorRollout : public ::testing::Test {
protected:
    VendorRollout()
        : m_work(m_root.filePath(QStringLiteral("work")))
        , m_server(m_root.filePath(QStringLiteral("server")))
    {
        m_oldMask = ::umask(022);
        QDir().mkpath(m_work);
        QDir().mkpath(m_server + QStringLiteral("/qmxt"));
        giveToFtpAccount(m_server + QStringLiteral("/qmxt"));
        m_ftp = std::make_unique<TlsFtpServer>(TlsFtpServerKind::PureFtpd, m_server, FtpServerProtection::Clear,
                                               FtpServerAccess::ReadWrite);
        writeFile(m_work + QStringLiteral("/password"), m_ftp->password() + '\n');
        EXPECT_EQ(tool({QStringLiteral("keygen"), QStringLiteral("-p"), QStringLiteral("release.pub"),
                        QStringLiteral("-s"), QStringLiteral("release.key")})
                      .exitCode,
                  0);
        writeSettings(QStringLiteral("release"));
    }
    ~VendorRollout() override { ::umask(m_oldMask); }

    // The vendor's settings, signing with the key files <keys>.key and <keys>.pub.
    void writeSettings(const QString& keys) const
    {
        const QByteArray address = QStringLiteral("ftp://%1@127.0.0.1:%2/qmxt/yaodian")
                                       .arg(QString::fromLatin1(m_ftp->user()))
                                       .arg(m_ftp->port())
                                       .toUtf8();
        writeFile(m_work + QStringLiteral("/autoupdate-publish.ini"),
                  "[product]\nfolder=product\npath=/qmxt/yaodian/\nkey=" + keys.toUtf8() + ".key\npublic_key=" +
                      keys.toUtf8() + ".pub\n[server primary]\naddress=" + address + "\npassword_file=password\n");
    }

    [[nodiscard]] QByteArray keyLine(const QString& publicKeyFile) const
    {
        return readFile(m_work + QLatin1Char('/') + publicKeyFile).split('\n').value(1).trimmed();
    }

    // A site of the product at version 1 (its database away: these releases have no scripts), trusting
    // the key of publicKeyFile.
    QString site(const QString& name, const QString& publicKeyFile = QStringLiteral("release.pub"))
    {
        const QString folder = m_root.filePath(name);
        QDir().mkpath(folder);
        setSiteKey(folder, publicKeyFile);
        writeFile(folder + QStringLiteral("/Davazire.inf"),
                  "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/qmxt/yaodian/\r\nclient_version=1\r\ndatapw=0\r\n"
                  "server=127.0.0.1\r\nport=1\r\n[System_usestring]\r\nSys_name=prog.sh\r\n");
        EXPECT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), folder + QStringLiteral("/autoupdate")));
        return folder;
    }

    void setSiteKey(const QString& folder, const QString& publicKeyFile) const
    {
        writeFile(folder + QStringLiteral("/autoupdate.ini"),
                  "[deployment]\r\nftp_user=" + m_ftp->user() +
                      "\r\nftp_password=" + ScrambleText(m_ftp->password(), kScrambleKey) +
                      "\r\nscramble_key=5A3C96E1F0874B2D\r\nftp_port=" + QByteArray::number(m_ftp->port()) +
                      "\r\nftp_passive=1\r\nrecheck_wait=0\r\npublic_key=" + keyLine(publicKeyFile) + "\r\n");
    }

    static void setGroup(const QString& folder, int group)
    {
        writeFile(folder + QLatin1Char('/') + kState, "group " + QByteArray::number(group) + "\n");
    }

    [[nodiscard]] ProcessResult tool(const QStringList& arguments) const
    {
        return runProgram(QStringLiteral(AU_PUBLISH_TOOL), arguments, {}, m_work);
    }

    // The site's updater, as a scheduled task runs it there.
    static ProcessResult run(const QString& folder, const QStringList& arguments)
    {
        return runProgram(folder + QStringLiteral("/autoupdate"), arguments, {}, folder);
    }

    static int installedVersion(const QString& folder)
    {
        const QByteArray settings = readFile(folder + QStringLiteral("/Davazire.inf"));
        const qsizetype at = settings.indexOf("client_version=");
        return settings.mid(at + 15, settings.indexOf('\r', at) - at - 15).toInt();
    }

    // Release version made from a release folder and uploaded to the server, with more options.
    void publish(int version, const QStringList& options = {})
    {
        const QString from = m_work + QStringLiteral("/r") + QString::number(version);
        writeFile(from + QStringLiteral("/prog.sh"), "#!/bin/sh\necho release " + QByteArray::number(version) + "\n");
        writeFile(from + QStringLiteral("/data/table.dat"), "table " + QByteArray::number(version));
        const ProcessResult made = tool(QStringList{QStringLiteral("release"), QStringLiteral("--from"), from,
                                                    QStringLiteral("--version"), QString::number(version)} +
                                        options);
        ASSERT_EQ(made.exitCode, 0) << made.out.toStdString() << made.err.toStdString();
        const ProcessResult sent = tool({QStringLiteral("upload")});
        ASSERT_EQ(sent.exitCode, 0) << sent.out.toStdString() << sent.err.toStdString();
    }

    static void update(const QString& folder, const QStringList& more = {})
    {
        const ProcessResult updated =
            run(folder, QStringList{QStringLiteral("--update"), QStringLiteral("--no-launch")} + more);
        ASSERT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    }

    // What a refusal must leave as it was: the product folder, the server, and each site as it checks.
    struct State {
        std::map<QString, QByteArray> local;
        std::map<QString, QByteArray> server;
        std::map<QString, QByteArray> sites;
        friend bool operator==(const State&, const State&) = default;
    };
    [[nodiscard]] State state(const QStringList& sites) const
    {
        State now{treeOf(m_work + QStringLiteral("/product")), treeOf(m_server), {}};
        for (const QString& folder : sites) {
            for (const auto& [path, content] : treeOf(folder, {QStringLiteral("autoupdate.log")})) {
                now.sites[folder + QLatin1Char('/') + path] = content;
            }
        }
        return now;
    }

    QTemporaryDir m_root;
    QString m_work;
    QString m_server;
    std::unique_ptr<TlsFtpServer> m_ftp;
    mode_t m_oldMask = 022;
};

// Release 3 goes out over seven days: the site of group 0 has it at once, the site of group 3 three days
// later, or now when support takes it early. A halt holds back every site that lacks it and leaves the one
// that runs it alone; resume goes on where it stopped.
TEST_F(VendorRollout, AReleaseReachesTheGroupsInTurnAndCanBeHalted)
{
    publish(2);
    const QString first = site(QStringLiteral("first"));
    const QString later = site(QStringLiteral("later"));
    update(first);
    update(later);
    setGroup(first, 0);
    setGroup(later, 3);

    publish(3, {QStringLiteral("--rollout-days"), QStringLiteral("7")});
    const ProcessResult early = run(first, {QStringLiteral("--check")});
    EXPECT_EQ(early.exitCode, 100) << early.out.toStdString() << early.err.toStdString();
    EXPECT_TRUE(lineOf(early.out, QStringLiteral("rollout: ")).startsWith(QStringLiteral("rollout: group 0 of 7")))
        << early.out.toStdString();
    const ProcessResult waiting = run(later, {QStringLiteral("--check")});
    EXPECT_EQ(waiting.exitCode, 0) << waiting.out.toStdString() << waiting.err.toStdString();
    const QString offered = lineOf(waiting.out, QStringLiteral("rollout: "));
    EXPECT_TRUE(offered.startsWith(QStringLiteral("rollout: group 3 of 7, offered from "))) << offered.toStdString();
    const QDateTime from = QDateTime::fromString(offered.mid(36), Qt::ISODate);
    EXPECT_NEAR(static_cast<double>(from.toSecsSinceEpoch() - QDateTime::currentSecsSinceEpoch()), 3 * 86400.0, 600.0)
        << offered.toStdString();
    update(first);
    EXPECT_EQ(installedVersion(first), 3);

    // The vendor finds a fault in release 3.
    const ProcessResult halted = tool({QStringLiteral("halt")});
    ASSERT_EQ(halted.exitCode, 0) << halted.out.toStdString() << halted.err.toStdString();
    EXPECT_TRUE(halted.out.contains("Rollout: halted since")) << halted.out.toStdString();
    for (const QStringList& request :
         {QStringList{QStringLiteral("--check")}, QStringList{QStringLiteral("--update"), QStringLiteral("--now")}}) {
        const ProcessResult held = run(later, request);
        EXPECT_EQ(held.exitCode, 0) << held.out.toStdString() << held.err.toStdString();
        EXPECT_TRUE(lineOf(held.out, QStringLiteral("rollout: ")).startsWith(QStringLiteral("rollout: halted on ")))
            << held.out.toStdString();
    }
    EXPECT_EQ(installedVersion(later), 2);
    EXPECT_EQ(run(first, {QStringLiteral("--check")}).exitCode, 0);
    EXPECT_EQ(run(first, {QStringLiteral("--verify")}).exitCode, 0);
    EXPECT_EQ(installedVersion(first), 3);

    // Halting twice, or resuming what runs, is refused and changes nothing.
    const State before = state({first, later});
    const ProcessResult again = tool({QStringLiteral("halt")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.contains("stands halted since")) << again.err.toStdString();
    EXPECT_EQ(state({first, later}), before);

    const ProcessResult resumed = tool({QStringLiteral("resume")});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out.toStdString() << resumed.err.toStdString();
    const ProcessResult resumedCheck = run(later, {QStringLiteral("--check")});
    EXPECT_EQ(resumedCheck.exitCode, 0) << resumedCheck.out.toStdString();
    const QString moved = lineOf(resumedCheck.out, QStringLiteral("rollout: "));
    EXPECT_TRUE(moved.startsWith(QStringLiteral("rollout: group 3 of 7, offered from "))) << moved.toStdString();
    EXPECT_GE(QDateTime::fromString(moved.mid(36), Qt::ISODate), from) << moved.toStdString();
    const State running = state({first, later});
    const ProcessResult notHalted = tool({QStringLiteral("resume")});
    EXPECT_EQ(notHalted.exitCode, 1);
    EXPECT_TRUE(notHalted.err.contains("is not halted")) << notHalted.err.toStdString();
    EXPECT_EQ(state({first, later}), running);

    // Support takes the later site early.
    update(later, {QStringLiteral("--now")});
    EXPECT_EQ(installedVersion(later), 3);
    EXPECT_EQ(readFile(later + QStringLiteral("/prog.sh")), "#!/bin/sh\necho release 3\n");
    EXPECT_EQ(readFile(later + QLatin1Char('/') + kState), "group 3\n");
}

// A critical release reaches every group at once.
TEST_F(VendorRollout, ACriticalReleaseReachesEveryGroupAtOnce)
{
    publish(2);
    const QString last = site(QStringLiteral("last"));
    setGroup(last, 6);
    publish(3, {QStringLiteral("--rollout-days"), QStringLiteral("7"), QStringLiteral("--critical")});
    const ProcessResult checked = run(last, {QStringLiteral("--check")});
    EXPECT_EQ(checked.exitCode, 100) << checked.out.toStdString() << checked.err.toStdString();
    EXPECT_EQ(lineOf(checked.out, QStringLiteral("rollout: ")),
              QStringLiteral("rollout: critical, offered to every group at once"));
    update(last);
    EXPECT_EQ(installedVersion(last), 3);
}

// The key change as the README tells it: rotate-key announces the next key to every site that checks;
// the settings switch to the next key; sign retires the old one; the next release installs; a release
// signed with the old key is refused by the site that followed the change, and a site that missed the
// announcement needs the new public_key by hand.
TEST_F(VendorRollout, AKeyChangesWithoutAVisitToTheSites)
{
    publish(2);
    const QString followed = site(QStringLiteral("followed"));
    update(followed);

    const ProcessResult rotated =
        tool({QStringLiteral("rotate-key"), QStringLiteral("-p"), QStringLiteral("release-2.pub"), QStringLiteral("-s"),
              QStringLiteral("release-2.key")});
    ASSERT_EQ(rotated.exitCode, 0) << rotated.out.toStdString() << rotated.err.toStdString();
    EXPECT_TRUE(rotated.out.contains("announces the next key")) << rotated.out.toStdString();
    EXPECT_TRUE(rotated.out.contains(keyLine(QStringLiteral("release-2.pub")))) << rotated.out.toStdString();
    EXPECT_EQ(run(followed, {QStringLiteral("--check")}).exitCode, 0);
    EXPECT_TRUE(readFile(followed + QLatin1Char('/') + kState).contains(keyLine(QStringLiteral("release-2.pub"))));
    // A site set up now, with the old key only, never checks while the announcement is on the server.
    const QString missed = site(QStringLiteral("missed"));

    // Signing with a key the release does not announce is refused: every site would refuse it.
    ASSERT_EQ(tool({QStringLiteral("keygen"), QStringLiteral("-p"), QStringLiteral("stray.pub"), QStringLiteral("-s"),
                    QStringLiteral("stray.key")})
                  .exitCode,
              0);
    const State before = state({followed});
    const ProcessResult stray = tool({QStringLiteral("sign"), QStringLiteral("--key"), QStringLiteral("stray.key")});
    EXPECT_EQ(stray.exitCode, 1);
    EXPECT_TRUE(stray.err.contains("which that release does not announce")) << stray.err.toStdString();
    EXPECT_TRUE(stray.err.contains("--new-key")) << stray.err.toStdString();
    EXPECT_EQ(state({followed}), before);

    writeSettings(QStringLiteral("release-2"));
    const ProcessResult switched = tool({QStringLiteral("sign")});
    ASSERT_EQ(switched.exitCode, 0) << switched.out.toStdString() << switched.err.toStdString();
    EXPECT_TRUE(switched.out.contains("retires key")) << switched.out.toStdString();
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    EXPECT_EQ(run(followed, {QStringLiteral("--check")}).exitCode, 0);
    publish(3);
    update(followed);
    EXPECT_EQ(installedVersion(followed), 3);
    EXPECT_EQ(run(followed, {QStringLiteral("--verify")}).exitCode, 0);

    // Whoever holds the old key now signs a release 4 and puts it on the server: the site refuses it.
    writeSettings(QStringLiteral("release"));
    const QString from = m_work + QStringLiteral("/r4");
    writeFile(from + QStringLiteral("/prog.sh"), "#!/bin/sh\necho not the vendor's\n");
    ASSERT_EQ(tool({QStringLiteral("release"), QStringLiteral("--from"), from, QStringLiteral("--version"),
                    QStringLiteral("4"), QStringLiteral("--new-key")})
                  .exitCode,
              0);
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    const State planted = state({followed});
    const ProcessResult refused = run(followed, {QStringLiteral("--update"), QStringLiteral("--no-launch")});
    EXPECT_EQ(refused.exitCode, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("error: [E-SIG-KEY] ")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("retired")) << refused.err.toStdString();
    EXPECT_EQ(state({followed}).sites, planted.sites);
    EXPECT_EQ(installedVersion(followed), 3);

    // The site that missed the announcement takes the vendor's releases once its public_key is the new key.
    ASSERT_EQ(tool({QStringLiteral("retract"), QStringLiteral("--newest"), QStringLiteral("--new-key"),
                    QStringLiteral("--key"), QStringLiteral("release-2.key")})
                  .exitCode,
              0);
    writeSettings(QStringLiteral("release-2"));
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    const ProcessResult stranger = run(missed, {QStringLiteral("--check")});
    EXPECT_EQ(stranger.exitCode, 1) << stranger.out.toStdString();
    EXPECT_TRUE(stranger.err.contains("[E-SIG-KEY]")) << stranger.err.toStdString();
    setSiteKey(missed, QStringLiteral("release-2.pub"));
    update(missed);
    EXPECT_EQ(installedVersion(missed), 3);
}

} // namespace
} // namespace au::test
