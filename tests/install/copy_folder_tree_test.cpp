#include "harness/test_paths.h"
#include "install/copy_folder_tree.h"
#include "tree_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

namespace au {
namespace {

using test::readFile;
using test::StagingPlace;
using test::writeFile;

TEST(InstallIncludeBackslash, AppendsOnlyAMissingBackslash)
{
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"", "\\"},
        {"C:\\app", "C:\\app\\"},
        {"C:\\app\\", "C:\\app\\"},
        {"/opt/app/", "/opt/app/\\"}, // a forward slash is no backslash
        {"\\\\", "\\\\"},
    };
    for (const auto& c : cases) {
        QString path = QString::fromUtf8(c.path);
        IncludeBackslash(path);
        EXPECT_EQ(path, QString::fromUtf8(c.expected)) << c.path;
    }
}

// A destination folder and a staging folder at one of the places a staging tree can lie.
class InstallCopyFolderTree : public ::testing::TestWithParam<StagingPlace> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_staging = std::make_unique<test::StagingArea>(GetParam(), m_dir.path());
        if (!m_staging->valid()) {
            GTEST_SKIP() << "no second file system to stage on";
        }
        m_destination = m_dir.path() + QStringLiteral("/installed");
    }

    [[nodiscard]] QString staged(const QString& name) const { return m_staging->root() + QLatin1Char('/') + name; }
    [[nodiscard]] QString installed(const QString& name) const { return m_destination + QLatin1Char('/') + name; }

    void copy()
    {
        m_staging->finish();
        CopyFolderTree(m_staging->root(), m_destination, &m_report);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<test::StagingArea> m_staging;
    QString m_destination;
    InstallReport m_report;
};

TEST_P(InstallCopyFolderTree, RebuildsANestedTreeLevelByLevelWithFilesBeforeSubFolders)
{
    const QStringList files = {
        QStringLiteral("top.exe"),
        QStringLiteral(".hidden"),
        QStringLiteral("nowlog/5.ini"),
        QStringLiteral("log/5.ini"),
        QStringLiteral("a/one.txt"),
        QStringLiteral("a/b/two.txt"),
        QStringLiteral("a/b/c/d/deep.bin"),
        QStringLiteral("a/b/c/d/.deep-hidden"),
        QStringLiteral("trailing /blank.txt"),
    };
    for (const QString& file : files) {
        writeFile(staged(file), "new " + file.toUtf8());
    }
    QDir().mkpath(staged(QStringLiteral("empty/inner")));

    // Nothing of the destination exists: every level, the destination itself included, must be created
    // by the call that copies into it.
    copy();

    EXPECT_TRUE(m_report.complete());
    for (const QString& file : files) {
        EXPECT_EQ(readFile(installed(file)), "new " + file.toUtf8()) << file.toStdString();
    }
    // A staged folder without a file leaves no empty folder behind.
    EXPECT_FALSE(QFileInfo::exists(installed(QStringLiteral("empty"))));
    EXPECT_EQ(test::filesBelow(m_destination).size(), files.size());

    // No file of a folder may come after a file of one of that folder's sub-folders.
    const QStringList order = m_report.installed();
    ASSERT_EQ(order.size(), files.size());
    for (qsizetype later = 0; later < order.size(); ++later) {
        const QString laterFolder = QFileInfo(order[later]).path() + QLatin1Char('/');
        for (qsizetype earlier = 0; earlier < later; ++earlier) {
            const QString earlierFolder = QFileInfo(order[earlier]).path() + QLatin1Char('/');
            EXPECT_FALSE(earlierFolder != laterFolder && earlierFolder.startsWith(laterFolder))
                << order[earlier].toStdString() << " was installed before " << order[later].toStdString();
        }
    }
}

TEST_P(InstallCopyFolderTree, KeepsThePermissionBitsOfTheReplacedFile)
{
    const struct {
        const char* name;
        mode_t staged;
        int installedBefore; // -1: no file there yet
        mode_t expected;
    } cases[] = {
        {"product", 0644, 0751, 0751}, {"private.cfg", 0644, 0600, 0600}, {"script.sh", 0600, 0755, 0755},
        {"fresh.bin", 0640, -1, 0640}, {"fresh.sh", 0750, -1, 0750},
    };
    QDir().mkpath(m_destination);
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        writeFile(staged(name), "new");
        test::setPermissionBits(staged(name), c.staged);
        if (c.installedBefore >= 0) {
            writeFile(installed(name), "old");
            test::setPermissionBits(installed(name), static_cast<mode_t>(c.installedBefore));
        }
    }

    copy();

    EXPECT_TRUE(m_report.complete());
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(readFile(installed(name)), "new") << c.name;
        EXPECT_EQ(test::permissionBits(installed(name)), c.expected) << c.name;
    }
}

TEST_P(InstallCopyFolderTree, AFileThatCannotBeReplacedKeepsItsOldContentAndIsReported)
{
    QDir().mkpath(m_destination);
    writeFile(staged(QStringLiteral("readonly.dll")), "new");
    writeFile(installed(QStringLiteral("readonly.dll")), "old");
    test::setPermissionBits(installed(QStringLiteral("readonly.dll")), 0444);
    writeFile(staged(QStringLiteral("blocked.dll")), "new");
    writeFile(installed(QStringLiteral("blocked.dll/inside")), "old");
    writeFile(staged(QStringLiteral("fine.dll")), "new");

    copy();

    EXPECT_EQ(readFile(installed(QStringLiteral("readonly.dll"))), "old");
    EXPECT_EQ(test::permissionBits(installed(QStringLiteral("readonly.dll"))), 0444U);
    EXPECT_EQ(readFile(installed(QStringLiteral("blocked.dll/inside"))), "old");
    EXPECT_EQ(readFile(installed(QStringLiteral("fine.dll"))), "new");

    QStringList reported;
    for (const InstallReport::Problem& problem : m_report.problems()) {
        reported.append(QFileInfo(problem.path).fileName());
        EXPECT_FALSE(problem.reason.isEmpty());
    }
    reported.sort();
    EXPECT_EQ(reported, (QStringList{QStringLiteral("blocked.dll"), QStringLiteral("readonly.dll")}));

    // The staged copies stay for the clean-up, and no temporary file is left beside the old ones.
    EXPECT_EQ(readFile(staged(QStringLiteral("readonly.dll"))), "new");
    EXPECT_EQ(readFile(staged(QStringLiteral("blocked.dll"))), "new");
    EXPECT_EQ(test::filesBelow(m_destination),
              (QStringList{QStringLiteral("blocked.dll/inside"), QStringLiteral("fine.dll"),
                           QStringLiteral("readonly.dll")}));
}

TEST_P(InstallCopyFolderTree, ALinkAtTheDestinationIsReplacedNotWrittenThrough)
{
    const QString outside = m_dir.path() + QStringLiteral("/outside.cfg");
    writeFile(outside, "outside");
    test::makeSymlink(outside, installed(QStringLiteral("app.cfg")));
    writeFile(staged(QStringLiteral("app.cfg")), "new");

    copy();

    EXPECT_TRUE(m_report.complete());
    EXPECT_TRUE(test::isRegularFile(installed(QStringLiteral("app.cfg"))));
    EXPECT_EQ(readFile(installed(QStringLiteral("app.cfg"))), "new");
    EXPECT_EQ(readFile(outside), "outside");
}

TEST_P(InstallCopyFolderTree, StagedNamesReplaceDestinationNamesWithoutRegardToCase)
{
    writeFile(installed(QStringLiteral("davazire.INF")), "old settings");
    writeFile(installed(QStringLiteral("nowlog/old.ini")), "old manifest");
    writeFile(staged(QStringLiteral("Davazire.inf")), "new settings");
    writeFile(staged(QStringLiteral("NowLog/7.INI")), "new manifest");

    copy();

    EXPECT_TRUE(m_report.complete());
    EXPECT_EQ(test::filesBelow(m_destination),
              (QStringList{QStringLiteral("davazire.INF"), QStringLiteral("nowlog/7.INI"),
                           QStringLiteral("nowlog/old.ini")}));
    EXPECT_EQ(readFile(installed(QStringLiteral("davazire.INF"))), "new settings");
}

TEST_P(InstallCopyFolderTree, OnlyRegularFilesAreInstalledAndNoLinkIsFollowed)
{
    const QString outside = m_dir.path() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/secret.txt"), "outside");
    writeFile(staged(QStringLiteral("real.txt")), "new");
    test::makeSymlink(outside + QStringLiteral("/secret.txt"), staged(QStringLiteral("file-link.txt")));
    test::makeSymlink(outside, staged(QStringLiteral("folder-link")));
    test::makeSymlink(QStringLiteral("/nowhere"), staged(QStringLiteral("dangling")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(staged(QStringLiteral("pipe"))).constData(), 0644), 0);
    // An installation that wrote through a link in its own folder would change the outside file.
    writeFile(installed(QStringLiteral("folder-link/secret.txt")), "installed");

    copy();

    EXPECT_TRUE(m_report.complete());
    EXPECT_EQ(test::filesBelow(m_destination),
              (QStringList{QStringLiteral("folder-link/secret.txt"), QStringLiteral("real.txt")}));
    EXPECT_EQ(readFile(installed(QStringLiteral("folder-link/secret.txt"))), "installed");
    EXPECT_EQ(readFile(outside + QStringLiteral("/secret.txt")), "outside");
}

INSTANTIATE_TEST_SUITE_P(Places, InstallCopyFolderTree,
                         ::testing::Values(StagingPlace::SameFileSystem, StagingPlace::SecondName,
                                           StagingPlace::OtherFileSystem),
                         [](const auto& place) { return test::placeName(place.param); });

class InstallCopyFolderTreeArguments : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    [[nodiscard]] QString path(const char* name) const { return m_dir.path() + QLatin1Char('/') + QLatin1String(name); }

    QTemporaryDir m_dir;
};

TEST_F(InstallCopyFolderTreeArguments, BlanksAndControlCharactersAroundThePathsAreRemoved)
{
    writeFile(path("src/a.txt"), "a");
    CopyFolderTree(QStringLiteral(" \t") + path("src") + QStringLiteral("\r\n"),
                   QStringLiteral("  ") + path("dst") + QStringLiteral("\x1f "));
    EXPECT_EQ(readFile(path("dst/a.txt")), "a");
}

TEST_F(InstallCopyFolderTreeArguments, AnArgumentThatIsOnlyBlanksStopsTheCopy)
{
    writeFile(path("src/a.txt"), "a");
    CopyFolderTree(path("src"), QStringLiteral(" \t "));
    CopyFolderTree(QStringLiteral("\n"), path("dst"));
    EXPECT_FALSE(QFileInfo::exists(path("dst")));
    EXPECT_EQ(test::filesBelow(m_dir.path()), QStringList{QStringLiteral("src/a.txt")});
}

TEST_F(InstallCopyFolderTreeArguments, OnlyAFileCreatesTheDestinationAndOnlyOneLevelDeep)
{
    InstallReport report;
    CopyFolderTree(path("missing"), path("dst"), &report);
    QDir().mkpath(path("empty/inner"));
    CopyFolderTree(path("empty"), path("dst"), &report);
    EXPECT_FALSE(QFileInfo::exists(path("dst")));
    writeFile(path("src/a.txt"), "a");
    CopyFolderTree(path("src"), path("no/such/level"), &report);
    EXPECT_FALSE(QFileInfo::exists(path("no")));
    EXPECT_EQ(report.problems().size(), 1);
    EXPECT_TRUE(report.installed().isEmpty());
}

TEST_F(InstallCopyFolderTreeArguments, BackslashesAndLetterCaseInThePathsFollowTheLocalPathRules)
{
    writeFile(path("App/Update/bin.dll"), "new");
    writeFile(path("App/Update/Scripts/1.sql"), "sql");
    CopyFolderTree(m_dir.path() + QStringLiteral("\\app\\update\\"), m_dir.path() + QStringLiteral("\\APP\\"));
    EXPECT_EQ(readFile(path("App/bin.dll")), "new");
    EXPECT_EQ(readFile(path("App/Scripts/1.sql")), "sql");
}

TEST(InstallDeleteFolderFiles, EmptiesEveryFolderAndKeepsTheFolders)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString update = dir.path() + QStringLiteral("/Update");
    const QString outside = dir.path() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/keep.txt"), "keep");
    for (const char* name :
         {"a.exe", ".hidden", "nowlog/5.ini", "log/5.ini", "scripts/deep/er/1.sql", "scripts/deep/.x"}) {
        writeFile(update + QLatin1Char('/') + QLatin1String(name), "x");
    }
    QDir().mkpath(update + QStringLiteral("/empty"));
    test::makeSymlink(outside, update + QStringLiteral("/scripts/link-to-outside"));
    const QString readOnly = update + QStringLiteral("/log/readonly.ini");
    writeFile(readOnly, "x");
    test::setPermissionBits(readOnly, 0444); // deleting an entry needs no write bit on the file

    // Written the way the product writes it: a backslash, another case, no trailing separator.
    DeleteFolderFiles(dir.path() + QStringLiteral("\\update"));

    EXPECT_TRUE(test::filesBelow(update).isEmpty()) << test::filesBelow(update).join(u' ').toStdString();
    EXPECT_EQ(
        test::foldersBelow(update),
        (QStringList{QStringLiteral("empty"), QStringLiteral("log"), QStringLiteral("nowlog"),
                     QStringLiteral("scripts"), QStringLiteral("scripts/deep"), QStringLiteral("scripts/deep/er")}));
    EXPECT_EQ(readFile(outside + QStringLiteral("/keep.txt")), "keep");
}

} // namespace
} // namespace au
