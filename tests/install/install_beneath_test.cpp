// The install as a local user who can write the installation would attack it, with the process's own
// identity (root in CI): links at every place the install writes, reads or records, and journals that
// name paths outside. Each case shows that nothing outside the installation changed and that the
// installation is wholly the old release or wholly the new one.

#include "harness/queued_prompts.h"
#include "harness/test_paths.h"
#include "install/install_step.h"
#include "install/install_transaction.h"
#include "platform/folder.h"
#include "settings/ini_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace au {
namespace {

using test::ownersAndContents;
using test::readFile;
using test::writeFile;

void makeLink(const QString& target, const QString& at)
{
    QDir(at).removeRecursively();
    QFile::remove(at);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}

class InstallBeneath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_appDir = m_dir.path() + QStringLiteral("/app/");
        m_decoy = m_dir.path() + QStringLiteral("/decoy");
        writeFile(m_decoy + QStringLiteral("/a.dll"), "root's a\n");
        writeFile(m_decoy + QStringLiteral("/secret"), "root's secret\n");
        ASSERT_EQ(::chmod(QFile::encodeName(m_decoy + QStringLiteral("/secret")).constData(), 0600), 0);
        writeFile(m_decoy + QStringLiteral("/run.sh"), "#!/bin/sh\n");
        ASSERT_EQ(::chmod(QFile::encodeName(m_decoy + QStringLiteral("/run.sh")).constData(), 0644), 0);

        QDir().mkpath(m_appDir + QStringLiteral("Update/nowlog"));
        writeFile(app("davazire.inf"), "[qmdatacont]\nclient_version=3\n[System_usestring]\nSys_name=product\n");
        writeFile(app("Version.ini"), "[qmdatacont]\nclient_version=7\ndatabase_version=9\n");
        writeFile(app("product"), "old product");
        writeFile(app("lib/a.dll"), "old a");
        writeFile(app("Update/product"), "new product");
        writeFile(app("Update/lib/a.dll"), "new a");
        writeFile(app("Update/plugins/p.so"), "new plugin");
    }

    [[nodiscard]] QString app(const char* name) const { return m_appDir + QString::fromUtf8(name); }

    bool install()
    {
        InstallStep::Hooks hooks;
        hooks.prompts = &m_prompts;
        hooks.requestQuit = [] {};
        hooks.startProgram = [this](const QString& program) {
            m_started.append(program);
            return true;
        };
        InstallStep step(m_appDir.chopped(1), hooks);
        const bool recorded = step.InstallUpdate();
        m_report = step.report();
        return recorded;
    }

    void expectWholeRelease() const
    {
        const int version = IniFile(app("davazire.inf")).readInteger("qmdatacont", "client_version", 0);
        const QByteArray product = readFile(app("product"));
        const bool whollyOld = version == 3 && product == "old product" && !QFileInfo::exists(app("plugins/p.so"));
        const bool whollyNew =
            version == 7 && product == "new product" && readFile(app("plugins/p.so")) == "new plugin";
        EXPECT_TRUE(whollyOld || whollyNew) << version << " " << product.toStdString();
    }

    QTemporaryDir m_dir;
    QString m_appDir;
    QString m_decoy;
    test::QueuedPrompts m_prompts;
    QStringList m_started;
    InstallReport m_report;
};

TEST_F(InstallBeneath, ALinkWhereTheInstallWritesIsAnErrorNamingItAndNeverFollowed)
{
    const struct {
        const char* at;
        const char* to; // below the decoy folder; "" for the folder itself
        bool installs;  // whether the update still goes in (the link is not on its way)
    } cases[] = {
        {".autoupdate-install", "", false}, // the journal and the kept files
        {"lib", "", false},                 // a sub-folder with a file to replace
        {"plugins", "", false},             // a folder the install would create
        {"Update", "", false},              // the staging tree itself
        {"lib/a.dll", "a.dll", true},       // a file to replace: the link is replaced, not written through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        SetUp();
        const QString at = app(c.at);
        makeLink(m_decoy + QLatin1Char('/') + QString::fromUtf8(c.to), at);
        const auto outside = ownersAndContents(m_decoy);
        m_prompts.messages.clear();

        EXPECT_EQ(install(), c.installs);

        EXPECT_EQ(ownersAndContents(m_decoy), outside);
        expectWholeRelease();
        if (!c.installs) {
            bool named = false;
            for (const InstallReport::Problem& problem : m_report.problems()) {
                const QString said = problem.path + QLatin1Char(' ') + problem.reason.english();
                named = named || (said.contains(at) && said.contains(QStringLiteral("link")));
            }
            EXPECT_TRUE(named) << (m_report.problems().isEmpty()
                                       ? std::string("no problem")
                                       : m_report.problems().front().reason.english().toStdString());
            EXPECT_FALSE(QFileInfo::exists(app(".autoupdate-install/journal")));
        }
        QDir(m_appDir).removeRecursively();
    }
}

TEST_F(InstallBeneath, ASysNameOutsideOrThroughALinkIsNeitherMadeExecutableNorStarted)
{
    makeLink(m_decoy + QStringLiteral("/run.sh"), app("linked"));
    const auto outside = ownersAndContents(m_decoy);
    const QByteArray names[] = {"../decoy/run.sh", "..\\decoy\\run.sh", QFile::encodeName(m_decoy) + "/run.sh",
                                "linked",          "C:\\decoy\\run.sh", "lib/../../decoy/run.sh"};
    for (const QByteArray& name : names) {
        SCOPED_TRACE(name.toStdString());
        writeFile(app("Update/davazire.inf"), "[System_usestring]\nSys_name=" + name + "\n");
        m_started.clear();
        install();
        EXPECT_TRUE(m_started.isEmpty()) << m_started.join(u' ').toStdString();
        EXPECT_EQ(ownersAndContents(m_decoy), outside);
    }
}

TEST_F(InstallBeneath, AJournalNamingPathsOutsideIsRefusedWithItsPathAndStopsInstalls)
{
    const QByteArray outside = QFile::encodeName(m_decoy);
    const QByteArray journals[] = {
        "autoupdate-install 1\nreplace " + outside + "/secret .autoupdate-install/1 *\n",
        "autoupdate-install 1\nnew " + outside + "/a.dll *\n",
        "autoupdate-install 1\nreplace product " + outside + "/secret *\n",
        "autoupdate-install 1\nreplace ../decoy/secret .autoupdate-install/1 *\n",
        "autoupdate-install 1\nreplace product .autoupdate-install/1 ../decoy/a.dll\n",
        "autoupdate-install 1\nmkdir lib/../../decoy\ncommit\n",
        "autoupdate-install 1\nreplace %2E%2E/decoy/secret .autoupdate-install/1 *\n",
    };
    writeFile(app(".autoupdate-install/1"), "old product from the user");
    for (const QByteArray& journal : journals) {
        SCOPED_TRACE(journal.toStdString());
        writeFile(app(".autoupdate-install/journal"), journal);
        const auto before = ownersAndContents(m_dir.path());
        const auto outsideBefore = ownersAndContents(m_decoy);

        const InstallRecovery recovery = recoverInterruptedInstall(m_appDir);
        EXPECT_EQ(recovery.action, InstallRecovery::Action::Failed);
        ASSERT_FALSE(recovery.problems.isEmpty());
        EXPECT_TRUE(recovery.problems.front().contains(app(".autoupdate-install/journal")));
        EXPECT_TRUE(recovery.problems.front().contains(QStringLiteral("remove the journal")))
            << recovery.problems.front().toStdString();
        EXPECT_EQ(ownersAndContents(m_dir.path()), before);

        EXPECT_FALSE(install());
        EXPECT_EQ(ownersAndContents(m_decoy), outsideBefore);
        expectWholeRelease();
        EXPECT_EQ(readFile(app("product")), "old product");
        EXPECT_EQ(readFile(app(".autoupdate-install/journal")), journal);
    }
}

// Every name is resolved beneath the opened folder, with openat2 and with the walk of older kernels.
class FolderBeneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        platform::setUseOpenat2(GetParam());
        ASSERT_TRUE(m_dir.isValid());
        writeFile(m_dir.filePath(QStringLiteral("root/a/file")), "inside");
        writeFile(m_dir.filePath(QStringLiteral("outside/file")), "outside");
        makeLink(m_dir.filePath(QStringLiteral("outside")), m_dir.filePath(QStringLiteral("root/a/linked")));
        makeLink(m_dir.filePath(QStringLiteral("outside/file")), m_dir.filePath(QStringLiteral("root/linkfile")));
    }
    void TearDown() override { platform::setUseOpenat2(true); }

    QTemporaryDir m_dir;
};

TEST_P(FolderBeneath, NamesThatLeaveOrPassALinkAreRefusedWithTheirPlace)
{
    const platform::Folder root = platform::Folder::open(QFile::encodeName(m_dir.filePath(QStringLiteral("root"))));
    EXPECT_EQ(readFile(m_dir.filePath(QStringLiteral("root/a/file"))), "inside");
    const platform::UniqueFd inside = root.openFile("a/file", platform::OpenMode::Read);
    EXPECT_TRUE(inside.valid());

    const struct {
        const char* name;
        const char* named; // what the refusal names, below root; null: leads out
    } refused[] = {
        {"../outside/file", nullptr},  {"/etc/passwd", nullptr}, {"a/../a/file", nullptr},
        {"a/linked/file", "a/linked"}, {"linkfile", "linkfile"}, {"a//file", nullptr},
    };
    const auto outside = ownersAndContents(m_dir.filePath(QStringLiteral("outside")));
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const QByteArray name(c.name);
        const QString expected = c.named != nullptr ? root.textOf(c.named) : QStringLiteral("leads out");
        const auto expectRefused = [&](const std::function<void()>& operation) {
            try {
                operation();
                ADD_FAILURE() << "not refused";
            } catch (const platform::PathFailure& failure) {
                EXPECT_TRUE(failure.text().contains(expected)) << failure.text().toStdString();
            }
        };
        expectRefused([&] { static_cast<void>(root.openFile(name, platform::OpenMode::Read)); });
        expectRefused([&] {
            static_cast<void>(root.openFile(
                name, platform::OpenMode::Write | platform::OpenMode::Create | platform::OpenMode::Truncate,
                platform::FileMode(0644)));
        });
        if (name != "linkfile") { // the last part of a name is an entry of its own: a link there is removed
            expectRefused([&] { static_cast<void>(root.remove(name)); });
            expectRefused([&] { root.rename("a/file", name); });
            expectRefused([&] { static_cast<void>(root.makeFolder(name + "-new")); });
            expectRefused([&] { root.changeOwner(name, {platform::UserId{1}, platform::GroupId{1}}); });
        }
    }
    EXPECT_EQ(ownersAndContents(m_dir.filePath(QStringLiteral("outside"))), outside);
    // A link as the last part is itself: its owner changes, never its target's.
    root.changeOwner("linkfile", {platform::UserId{1}, platform::GroupId{1}});
    EXPECT_EQ(ownersAndContents(m_dir.filePath(QStringLiteral("outside"))), outside);
    EXPECT_EQ(root.entry("linkfile").kind, platform::EntryInfo::Kind::Link);
}

INSTANTIATE_TEST_SUITE_P(Resolution, FolderBeneath, ::testing::Values(true, false),
                         [](const auto& test) { return std::string(test.param ? "openat2" : "walk"); });

} // namespace
} // namespace au
