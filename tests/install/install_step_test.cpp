#include "common/error.h"
#include "common/gbk_text.h"
#include "harness/queued_prompts.h"
#include "harness/test_paths.h"
#include "install/install_step.h"
#include "settings/ini_file.h"
#include "tree_helpers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace au {
namespace {

using test::QueuedPrompts;
using test::readFile;
using test::writeFile;

const QString kCopyFailed = QStringLiteral("复制文件失败，请重新打开升级工具！");

// The install step asks nothing and reports failures only as messages.
QueuedPrompts strictPrompts()
{
    QueuedPrompts prompts;
    prompts.strict = true;
    return prompts;
}

// An installation folder with its staging tree, and hooks that record what the step asked for.
class InstallStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        useAppFolder(QStringLiteral("app"));
    }

    void useAppFolder(const QString& name)
    {
        m_appDir = m_dir.path() + QLatin1Char('/') + name + QLatin1Char('/');
        QDir().mkpath(m_appDir + QStringLiteral("Update/nowlog"));
    }

    [[nodiscard]] QString app(const QString& name) const { return m_appDir + name; }
    [[nodiscard]] QString staged(const QString& name) const { return m_appDir + QStringLiteral("Update/") + name; }

    void writeSettings(const QByteArray& content) const { writeFile(app(QStringLiteral("davazire.inf")), content); }
    void writeOffered(int client, int database) const
    {
        writeFile(app(QStringLiteral("Version.ini")), "[qmdatacont]\nclient_version=" + QByteArray::number(client) +
                                                          "\ndatabase_version=" + QByteArray::number(database) + "\n");
    }
    [[nodiscard]] std::pair<int, int> recordedVersions() const
    {
        const IniFile settings(app(QStringLiteral("davazire.inf")));
        return {settings.readInteger("qmdatacont", "client_version", -1),
                settings.readInteger("qmdatacont", "database_version", -1)};
    }

    InstallStep::Hooks hooks()
    {
        InstallStep::Hooks result;
        result.prompts = &m_prompts;
        result.requestQuit = [this] { ++m_quitRequests; };
        result.startProgram = [this](const QString& program) {
            m_started.append(program);
            return true;
        };
        return result;
    }

    bool install(bool downloadComplete = true) { return install(hooks(), downloadComplete); }
    bool install(InstallStep::Hooks withHooks, bool downloadComplete = true)
    {
        InstallStep step(m_appDir.chopped(1), std::move(withHooks));
        const bool result = step.InstallUpdate(downloadComplete);
        EXPECT_EQ(step.appDir(), m_appDir);
        m_report = step.report();
        return result;
    }

    // The staging folders must all still be there, holding nothing.
    void expectStagingEmptied(const QStringList& folders) const
    {
        EXPECT_TRUE(test::filesBelow(staged(QString())).isEmpty())
            << test::filesBelow(staged(QString())).join(u' ').toStdString();
        EXPECT_EQ(test::foldersBelow(staged(QString())), folders);
    }

    QTemporaryDir m_dir;
    QString m_appDir;
    QueuedPrompts m_prompts = strictPrompts();
    QStringList m_started;
    int m_quitRequests = 0;
    InstallReport m_report;
};

TEST_F(InstallStepTest, InstallsStartsRecordsEmptiesAndQuits)
{
    writeSettings("[qmdatacont]\nclient_version=3\ndatabase_version=4\n[System_usestring]\nSys_name=product\n");
    writeOffered(7, 9);
    writeFile(app(QStringLiteral("product")), "old program");
    test::setPermissionBits(app(QStringLiteral("product")), 0700);
    writeFile(staged(QStringLiteral("product")), "new program");
    writeFile(staged(QStringLiteral("help.chm")), "help");
    writeFile(staged(QStringLiteral("nowlog/7.ini")), "manifest");
    writeFile(staged(QStringLiteral("log/7.ini")), "manifest copy");
    writeFile(staged(QStringLiteral("scripts/7.sql")), "script");

    EXPECT_TRUE(install());

    EXPECT_EQ(readFile(app(QStringLiteral("product"))), "new program");
    EXPECT_EQ(test::permissionBits(app(QStringLiteral("product"))), 0700U);
    EXPECT_EQ(readFile(app(QStringLiteral("help.chm"))), "help");
    EXPECT_EQ(readFile(app(QStringLiteral("nowlog/7.ini"))), "manifest");
    EXPECT_EQ(readFile(app(QStringLiteral("log/7.ini"))), "manifest copy");
    EXPECT_EQ(readFile(app(QStringLiteral("scripts/7.sql"))), "script");
    EXPECT_EQ(m_started, QStringList{app(QStringLiteral("product"))});
    EXPECT_TRUE(m_prompts.messages.isEmpty());
    EXPECT_EQ(recordedVersions(), std::make_pair(7, 9));
    expectStagingEmptied({QStringLiteral("log"), QStringLiteral("nowlog"), QStringLiteral("scripts")});
    EXPECT_EQ(m_quitRequests, 1);
    EXPECT_TRUE(m_report.complete());
}

TEST_F(InstallStepTest, AnEmptyStagingTreeStillStartsRecordsAndQuits)
{
    writeSettings("[System_usestring]\nSys_name=product\n");
    writeOffered(12, 5);

    EXPECT_TRUE(install());

    EXPECT_EQ(m_started, QStringList{app(QStringLiteral("product"))});
    EXPECT_EQ(recordedVersions(), std::make_pair(12, 5));
    expectStagingEmptied({QStringLiteral("nowlog")});
    EXPECT_EQ(m_quitRequests, 1);
}

TEST_F(InstallStepTest, WithoutVersionIniOneAndOneAreRecorded)
{
    writeSettings("[qmdatacont]\nclient_version=3\ndatabase_version=4\n");
    EXPECT_TRUE(install());
    EXPECT_EQ(recordedVersions(), std::make_pair(1, 1));
}

TEST_F(InstallStepTest, AMissingOrEmptySysNameStartsNothingAndSaysNothing)
{
    const QByteArray settings[] = {
        "",                                         // no davazire.inf at all
        "[System_usestring]\nother=x\n",            // no key
        "[System_usestring]\nSys_name=\n",          // empty value
        "[System_usestring]\nSys_name=   \"\"  \n", // blanks and an empty quoted value
    };
    for (const QByteArray& content : settings) {
        SCOPED_TRACE(content.toStdString());
        QFile::remove(app(QStringLiteral("davazire.inf")));
        if (!content.isEmpty()) {
            writeSettings(content);
        }
        m_started.clear();
        EXPECT_TRUE(install());
        // The command line is the folder alone; a real start of it fails without a word.
        EXPECT_EQ(m_started, QStringList{m_appDir});

        InstallStep::Hooks realStart = hooks();
        realStart.startProgram = nullptr;
        EXPECT_TRUE(install(realStart));
        EXPECT_TRUE(m_prompts.messages.isEmpty());
    }
}

TEST_F(InstallStepTest, TheProgramIsAppDirAndSysNameUnsplit)
{
    const struct {
        const char* folder;
        QByteArray sysName; // bytes of davazire.inf, code page 936
        QString program;    // relative to the folder
    } cases[] = {
        {"my app dir", "run me", QStringLiteral("run me")},
        {"plain", "product --reset; touch injected", QStringLiteral("product --reset; touch injected")},
        {"中文 目录", encodeGbk(u"药店 系统"), QStringLiteral("药店 系统")},
        {"nested", "bin\\Product", QStringLiteral("bin/Product")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        useAppFolder(QString::fromUtf8(c.folder));
        writeSettings("[System_usestring]\nSys_name=" + c.sysName + "\n");
        m_started.clear();
        EXPECT_TRUE(install());
        EXPECT_EQ(m_started, QStringList{m_appDir + c.program});
    }
}

TEST_F(InstallStepTest, ALocalProgramNameFindsTheProgramWithoutRegardToCase)
{
    writeSettings("[System_usestring]\nSys_name=BIN\\PRODUCT.EXE\n");
    writeFile(staged(QStringLiteral("bin/Product.exe")), "program");
    EXPECT_TRUE(install());
    EXPECT_EQ(m_started, QStringList{app(QStringLiteral("bin/Product.exe"))});
}

TEST_F(InstallStepTest, AStagedDavazireInfReplacesTheLocalOneBeforeSysNameIsRead)
{
    writeFile(app(QStringLiteral("davazire.INF")),
              "[qmdatacont]\nclient_version=3\n[System_usestring]\nSys_name=old.exe\n");
    writeFile(staged(QStringLiteral("Davazire.inf")),
              "[qmdatacont]\nclient_version=2\n[System_usestring]\nSys_name=new.exe\n");
    writeOffered(8, 6);

    EXPECT_TRUE(install());

    EXPECT_EQ(m_started, QStringList{app(QStringLiteral("new.exe"))});
    QStringList settingsFiles;
    for (const QString& file : test::filesBelow(m_appDir)) {
        if (file.compare(QStringLiteral("davazire.inf"), Qt::CaseInsensitive) == 0) {
            settingsFiles.append(file);
        }
    }
    EXPECT_EQ(settingsFiles, QStringList{QStringLiteral("davazire.INF")});
    EXPECT_EQ(recordedVersions(), std::make_pair(8, 6));
    EXPECT_EQ(IniFile(app(QStringLiteral("davazire.INF"))).readString("System_usestring", "Sys_name", ""), "new.exe");
}

TEST_F(InstallStepTest, TheProductProgramBecomesExecutable)
{
    writeSettings("[System_usestring]\nSys_name=product\n");
    writeFile(staged(QStringLiteral("product")), "new program");
    test::setPermissionBits(staged(QStringLiteral("product")), 0640);
    EXPECT_TRUE(install());
    EXPECT_EQ(test::permissionBits(app(QStringLiteral("product"))), 0750U);
}

// A file that cannot be installed: the whole update is undone, the message is shown, no version is
// recorded, and the rest of the step runs as usual.
TEST_F(InstallStepTest, AFileThatCannotBeInstalledRecordsNoVersions)
{
    const QByteArray settings = "[qmdatacont]\nclient_version=3\ndatabase_version=4\n"
                                "[System_usestring]\nSys_name=product\n";
    const struct {
        const char* what;
        void (*block)(const QString& target);
    } cases[] = {
        {"read-only file",
         [](const QString& target) {
             writeFile(target, "old");
             test::setPermissionBits(target, 0444);
         }},
        {"folder in the way", [](const QString& target) { writeFile(target + QStringLiteral("/inside"), "old"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString target = app(QStringLiteral("locked.dll"));
        QFile::setPermissions(target, QFile::WriteOwner | QFile::ReadOwner);
        QDir(target).removeRecursively();
        QFile::remove(target);
        c.block(target);
        writeSettings(settings);
        writeOffered(7, 9);
        writeFile(staged(QStringLiteral("locked.dll")), "new");
        writeFile(staged(QStringLiteral("other.dll")), "new other");
        m_prompts.messages.clear();
        m_started.clear();
        m_quitRequests = 0;

        EXPECT_FALSE(install());

        EXPECT_EQ(m_prompts.messages, QStringList{kCopyFailed});
        EXPECT_EQ(readFile(app(QStringLiteral("davazire.inf"))), settings);
        // The update is undone as a whole: the file that could be installed is gone again.
        EXPECT_FALSE(QFileInfo::exists(app(QStringLiteral("other.dll"))));
        EXPECT_EQ(readFile(QFileInfo(target).isDir() ? target + QStringLiteral("/inside") : target), "old");
        ASSERT_EQ(m_report.problems().size(), 1);
        EXPECT_EQ(m_report.problems().front().path, target);
        EXPECT_EQ(m_started, QStringList{app(QStringLiteral("product"))});
        expectStagingEmptied({QStringLiteral("nowlog")});
        EXPECT_EQ(m_quitRequests, 1);
    }
}

TEST_F(InstallStepTest, AnIncompleteDownloadInstallsButRecordsNoVersions)
{
    const QByteArray settings = "[qmdatacont]\nclient_version=3\ndatabase_version=4\n";
    writeSettings(settings);
    writeOffered(7, 9);
    writeFile(staged(QStringLiteral("scripts/7.sql")), "script");

    EXPECT_FALSE(install(false));

    EXPECT_EQ(readFile(app(QStringLiteral("scripts/7.sql"))), "script");
    EXPECT_EQ(readFile(app(QStringLiteral("davazire.inf"))), settings);
    EXPECT_TRUE(m_prompts.messages.isEmpty());
    expectStagingEmptied({QStringLiteral("nowlog"), QStringLiteral("scripts")});
    EXPECT_EQ(m_quitRequests, 1);
}

TEST_F(InstallStepTest, ADavazireInfThatCannotBeWrittenStopsTheFinishingSteps)
{
    writeSettings("[qmdatacont]\nclient_version=3\n");
    test::setPermissionBits(app(QStringLiteral("davazire.inf")), 0444);
    writeOffered(7, 9);
    writeFile(staged(QStringLiteral("a.dll")), "new");
    // A link is passed over by the copy, so only the clean-up would remove it.
    test::makeSymlink(QStringLiteral("/nowhere"), staged(QStringLiteral("link")));

    EXPECT_THROW(install(), FileWriteFailure);

    // Undone with the versions, and the staged file is back in the staging tree.
    EXPECT_FALSE(QFileInfo::exists(app(QStringLiteral("a.dll"))));
    EXPECT_EQ(readFile(staged(QStringLiteral("a.dll"))), "new");
    EXPECT_TRUE(test::isSymlink(staged(QStringLiteral("link"))));
    EXPECT_EQ(m_quitRequests, 0);
    EXPECT_TRUE(m_prompts.messages.isEmpty());
}

TEST_F(InstallStepTest, NoLaunchStartsNothing)
{
    writeSettings("[System_usestring]\nSys_name=product\n");
    InstallStep::Hooks noLaunch = hooks();
    noLaunch.launch = false;
    EXPECT_TRUE(install(noLaunch));
    EXPECT_TRUE(m_started.isEmpty());
    EXPECT_EQ(m_quitRequests, 1);
}

TEST_F(InstallStepTest, TheProductReallyStartsDetachedFromAFolderWithBlanks)
{
    useAppFolder(QStringLiteral("app with blanks"));
    writeSettings("[System_usestring]\nSys_name=start me.sh\n");
    // Staged without execute bits, as a download leaves it; the step makes it runnable.
    writeFile(staged(QStringLiteral("start me.sh")), "#!/bin/sh\necho \"$0\" > \"$0.started\"\n");

    InstallStep::Hooks realStart = hooks();
    realStart.startProgram = nullptr;
    EXPECT_TRUE(install(realStart));

    // The program runs on its own; wait for its mark rather than for a fixed time.
    const QString mark = app(QStringLiteral("start me.sh.started"));
    QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(mark) && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    QByteArray content;
    while (content.isEmpty() && !deadline.hasExpired()) {
        content = readFile(mark);
    }
    EXPECT_EQ(content, app(QStringLiteral("start me.sh")).toUtf8() + "\n");
    EXPECT_TRUE(m_prompts.messages.isEmpty());
}

} // namespace
} // namespace au
