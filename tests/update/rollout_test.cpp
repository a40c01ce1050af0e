// A release that reaches the sites in phases, as a site meets it: statements signed in the past with the
// real signing code, judged against the real time; the site's group set in its state file by the test.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace au::test {
namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;
const QString kState = QStringLiteral(".autoupdate-state");

using Fields = QList<std::pair<QByteArray, QByteArray>>;

class Rollout : public UpdateTest {
protected:
    Rollout() { m_clock.time = QDateTime::currentDateTime(); }

    // Release 2 of the product, signed ago seconds before now with the statement's later fields.
    verify::ReleaseStatement publish(const Fields& fields, std::int64_t ago)
    {
        m_product.version(2, 4);
        m_product.file("bin/product.exe", "#!/bin/sh\necho product 2\n");
        m_product.file("reports/daily.txt", "report 2");
        m_product.manifest("2.ini", {{"bin/product.exe", "BIN"}, {"reports/daily.txt", "reports"}});
        verify::ReleaseStatement statement = m_product.statement();
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        statement.issuedAt = now - ago;
        statement.expiresAt = now + 30 * kDay;
        statement.laterFields = fields;
        m_product.signAs(releaseKey(), statement);
        return statement;
    }

    // A site at version 1 with its database, and its settings for the command line.
    void site(int clientVersion = 1)
    {
        startServer();
        useDatabase(clientVersion, 4, "product.exe");
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\nrecheck_wait=0\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    }

    void setGroup(int group) const { writeFile(appFile(kState), "group " + QByteArray::number(group) + "\n"); }

    [[nodiscard]] QString line(const QString& prefix) const
    {
        for (const QString& l : outLines()) {
            if (l.startsWith(prefix)) {
                return l;
            }
        }
        return {};
    }

    [[nodiscard]] int installedVersion() const
    {
        return IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1);
    }

    // What a release held back must leave as it was: the product's files, its versions, the state and the
    // database.
    struct Site {
        QByteArray davazire;
        bool program = false;
        QByteArray state;
        QByteArray history;

        friend bool operator==(const Site&, const Site&) = default;
    };
    [[nodiscard]] Site siteNow()
    {
        return {readFile(appFile(QStringLiteral("Davazire.inf"))),
                QFile::exists(appFile(QStringLiteral("product.exe"))),
                QFile::exists(appFile(kState)) ? readFile(appFile(kState)) : QByteArray("<none>"),
                sql("select count(*) from version_log")};
    }
};

class RolloutGroup : public Rollout, public ::testing::WithParamInterface<int> {};

// A seven-day rollout signed three and a half days ago has reached groups 0 to 3, which are offered it
// and install it; groups 4 to 6 are told the installation is up to date, with the moment their group is
// offered it, and an --update changes nothing there.
TEST_P(RolloutGroup, IsOfferedTheReleaseOnlyOnceItsTurnCame)
{
    const int group = GetParam();
    const bool reached = group <= 3;
    const verify::ReleaseStatement statement = publish({{"rollout-days", "7"}}, 7 * kDay / 2);
    site();
    setGroup(group);
    const QString offeredFrom = QString::fromLatin1(verify::expiryText(statement.issuedAt + group * kDay));

    EXPECT_EQ(run({QStringLiteral("--check")}), reached ? 100 : 0) << m_out.toStdString() << m_err.toStdString();
    EXPECT_EQ(line(QStringLiteral("rollout: ")),
              QStringLiteral("rollout: group %1 of 7, offered from %2").arg(group).arg(offeredFrom))
        << m_out.toStdString();
    EXPECT_EQ(!line(QStringLiteral("file: ")).isEmpty(), reached) << m_out.toStdString();
    if (!reached) {
        EXPECT_EQ(line(QStringLiteral("status: ")), QStringLiteral("status: ") + texts::upToDate());
    }

    const Site before = siteNow();
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    if (reached) {
        EXPECT_EQ(installedVersion(), 2);
        EXPECT_EQ(readFile(appFile(QStringLiteral("product.exe"))), "#!/bin/sh\necho product 2\n");
    } else {
        EXPECT_EQ(siteNow(), before);
        EXPECT_TRUE(line(QStringLiteral("row: ")).isEmpty()) << m_out.toStdString();
    }
    // The group is the installation's own and stays as it was.
    EXPECT_EQ(readFile(appFile(kState)), "group " + QByteArray::number(group) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Groups, RolloutGroup, ::testing::Range(0, 7));

// Support takes one site ahead of its group: --check --now shows the release as offered, --update --now
// installs it; the group stays the site's.
TEST_F(Rollout, NowTakesASiteEarly)
{
    publish({{"rollout-days", "7"}}, 7 * kDay / 2);
    site();
    setGroup(6);

    EXPECT_EQ(run({QStringLiteral("--check")}), 0) << m_err.toStdString();
    EXPECT_EQ(run({QStringLiteral("--check"), QStringLiteral("--now")}), 100) << m_err.toStdString();
    EXPECT_TRUE(line(QStringLiteral("rollout: ")).endsWith(QStringLiteral(", taken early (--now)")))
        << m_out.toStdString();
    EXPECT_FALSE(line(QStringLiteral("file: ")).isEmpty());

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--now"), QStringLiteral("--no-launch")}), 0)
        << m_out.toStdString() << m_err.toStdString();
    EXPECT_EQ(installedVersion(), 2);
    EXPECT_EQ(readFile(appFile(kState)), "group 6\n");
    // Running the release, the site is no part of its rollout any more.
    EXPECT_EQ(run({QStringLiteral("--check")}), 0);
    EXPECT_TRUE(line(QStringLiteral("rollout: ")).isEmpty()) << m_out.toStdString();
}

// A critical release ignores the phases: the last group is offered it at once.
TEST_F(Rollout, ACriticalReleaseIgnoresThePhases)
{
    publish({{"rollout-days", "7"}, {"critical", "1"}}, 3600);
    site();
    setGroup(6);

    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_out.toStdString() << m_err.toStdString();
    EXPECT_EQ(line(QStringLiteral("rollout: ")), QStringLiteral("rollout: critical, offered to every group at once"));
    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    EXPECT_EQ(installedVersion(), 2);
}

// A halted rollout is offered to no site that lacks the release, not even one taken early; a site that
// installed it before the halt keeps it, and its check, --verify and --repair go on as before.
TEST_F(Rollout, AHaltedReleaseIsNotOfferedAndAnInstalledOneStays)
{
    const verify::ReleaseStatement first = publish({{"rollout-days", "7"}}, 7 * kDay / 2);
    site();
    setGroup(0);
    ASSERT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    ASSERT_EQ(installedVersion(), 2);

    // The vendor halts: the same release signed again, later, with the halt.
    const QByteArray halt = verify::expiryText(QDateTime::currentSecsSinceEpoch() - 60);
    verify::ReleaseStatement halted = first;
    halted.issuedAt = QDateTime::currentSecsSinceEpoch() - 30;
    halted.laterFields = {
        {"rollout-days", "7"}, {"rollout-from", verify::expiryText(first.issuedAt)}, {"rollout-halted", halt}};
    m_product.signAs(releaseKey(), halted);

    EXPECT_EQ(run({QStringLiteral("--check")}), 0) << m_err.toStdString();
    EXPECT_TRUE(line(QStringLiteral("rollout: ")).isEmpty()) << m_out.toStdString();
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0) << m_out.toStdString() << m_err.toStdString();
    EXPECT_EQ(run({QStringLiteral("--repair")}), 0) << m_out.toStdString() << m_err.toStdString();
    EXPECT_EQ(installedVersion(), 2);
    EXPECT_EQ(readFile(appFile(QStringLiteral("product.exe"))), "#!/bin/sh\necho product 2\n");

    // A site at version 1, in the first group, is offered nothing.
    writeDavazire(1, {}, "[System_usestring]\r\nSys_name=product.exe\r\n");
    QFile::remove(appFile(QStringLiteral("product.exe")));
    const Site before = siteNow();
    for (const QStringList& request :
         {QStringList{QStringLiteral("--check")}, QStringList{QStringLiteral("--check"), QStringLiteral("--now")},
          QStringList{QStringLiteral("--update"), QStringLiteral("--now")}}) {
        SCOPED_TRACE(request.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(run(request), 0) << m_out.toStdString() << m_err.toStdString();
        EXPECT_EQ(line(QStringLiteral("rollout: ")), QStringLiteral("rollout: halted on ") + QString::fromLatin1(halt));
        EXPECT_EQ(line(QStringLiteral("status: ")), QStringLiteral("status: ") + texts::upToDate());
        EXPECT_EQ(siteNow(), before);
    }
}

// A site draws its group once, at the first release that needs one, and keeps it; a release without
// phases draws none.
TEST_F(Rollout, TheGroupIsDrawnOnceAndKept)
{
    publish({}, 3600);
    site();
    EXPECT_EQ(run({QStringLiteral("--check")}), 100) << m_err.toStdString();
    EXPECT_FALSE(QFile::exists(appFile(kState)));

    publish({{"rollout-days", "7"}}, 60);
    run({QStringLiteral("--check")});
    const QByteArray drawn = readFile(appFile(kState));
    ASSERT_TRUE(drawn.size() == 8 && drawn.startsWith("group ") && drawn[6] >= '0' && drawn[6] <= '6' &&
                drawn.endsWith('\n'))
        << drawn.toStdString();
    EXPECT_EQ(line(QStringLiteral("rollout: ")).left(17),
              QStringLiteral("rollout: group ") + QLatin1Char(drawn[6]) + QLatin1Char(' '));
    for (int i = 0; i < 3; ++i) {
        run({QStringLiteral("--check")});
        EXPECT_EQ(readFile(appFile(kState)), drawn);
    }
    EXPECT_FALSE(QFile::exists(appFile(kState + QStringLiteral(".part"))));
}

struct HostileState {
    const char* label;
    std::function<void(const QString& state, const QString& decoy)> plant;
    const char* code;
    bool asRoot = false; // a refusal that only a run by root makes
};

class HostileKeptState : public Rollout, public ::testing::WithParamInterface<HostileState> {};

// What a local user could put in the state's place is refused with its reason and code before the
// check uses anything of it: the installation, a decoy outside it, the state and the database stay.
TEST_P(HostileKeptState, IsRefusedAndChangesNothing)
{
    if (GetParam().asRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "needs a run by root";
    }
    publish({{"rollout-days", "7"}}, 7 * kDay / 2);
    site();
    QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
    const QString decoy = m_root.filePath(QStringLiteral("decoy"));
    writeFile(decoy, "group 0\n");
    GetParam().plant(appFile(kState), decoy);
    const auto before = ownersAndContents(m_root.path() + QStringLiteral("/app"));
    const QByteArray decoyBefore = readFile(decoy);

    EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 1) << m_out.toStdString();
    EXPECT_TRUE(m_err.startsWith(QStringLiteral("error: [%1] ").arg(QLatin1String(GetParam().code))))
        << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(kState)) << m_err.toStdString();
    EXPECT_EQ(ownersAndContents(m_root.path() + QStringLiteral("/app")), before);
    EXPECT_EQ(readFile(decoy), decoyBefore);
    EXPECT_EQ(sql("select count(*) from version_log"), "1");
    EXPECT_EQ(installedVersion(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileKeptState,
    ::testing::Values(
        HostileState{"LinkOutside", [](const QString& state, const QString& decoy) { QFile::link(decoy, state); },
                     "E-PATH"},
        HostileState{"NotTheUpdatersText",
                     [](const QString& state, const QString&) { writeFile(state, "group 9\nkey none\n"); }, "E-STATE"},
        HostileState{"AFolder", [](const QString& state, const QString&) { QDir().mkpath(state); }, "E-STATE"},
        // Run by root (as the suite runs), a state that another user owns or may write decides nothing.
        HostileState{"AnotherUsersUnderRoot",
                     [](const QString& state, const QString&) {
                         writeFile(state, "group 0\n");
                         ASSERT_EQ(::chown(QFile::encodeName(state).constData(), 65534, 65534), 0);
                     },
                     "E-ROOT", true},
        HostileState{"WritableByEveryUserUnderRoot",
                     [](const QString& state, const QString&) {
                         writeFile(state, "group 0\n");
                         ASSERT_EQ(::chmod(QFile::encodeName(state).constData(), 0666), 0);
                     },
                     "E-ROOT", true}),
    [](const auto& tested) { return std::string(tested.param.label); });

} // namespace
} // namespace au::test
