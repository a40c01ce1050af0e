#include "common/error.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

using au::IniFile;
using au::test::readFile;
using au::test::writeFile;

class IniFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return m_dir.path() + QLatin1Char('/') + name; }
    QTemporaryDir m_dir;
};

TEST_F(IniFileTest, MissingFileGivesDefaultsAndTheFirstWriteCreatesIt)
{
    IniFile ini(path(QStringLiteral("Davazire.inf")));
    EXPECT_EQ(ini.readString("qmdatacont", "update", "default.host"), "default.host");
    EXPECT_EQ(ini.readInteger("qmdatacont", "client_version", 1), 1);
    QList<QByteArray> sections{"stale"};
    ini.readSections(sections);
    EXPECT_TRUE(sections.isEmpty());

    ini.writeString("qmdatacont", "datapw", "1");
    EXPECT_EQ(readFile(path(QStringLiteral("Davazire.inf"))), "[qmdatacont]\r\ndatapw=1\r\n");
}

TEST_F(IniFileTest, EmptyValueIsEmptyTextButGivesTheIntegerDefault)
{
    writeFile(path(QStringLiteral("a.ini")),
              "[qmdatacont]\r\nproductdir=\r\nclient_version=\r\nbad=abc\r\nhex=$10\r\n");
    IniFile ini(path(QStringLiteral("a.ini")));
    EXPECT_EQ(ini.readString("qmdatacont", "productdir", "/qmxt_autoupdate/yaodian/"), "");
    EXPECT_EQ(ini.readInteger("qmdatacont", "client_version", 1), 1);
    EXPECT_EQ(ini.readInteger("qmdatacont", "bad", 1), 1);
    EXPECT_EQ(ini.readInteger("qmdatacont", "hex", 1), 16);
}

TEST_F(IniFileTest, NothingIsCachedSoTwoObjectsSeeEachOthersWrites)
{
    IniFile first(path(QStringLiteral("shared.inf")));
    IniFile second(path(QStringLiteral("shared.inf")));
    first.writeInteger("qmdatacont", "client_version", 7);
    EXPECT_EQ(second.readInteger("qmdatacont", "client_version", 1), 7);
    second.writeInteger("qmdatacont", "client_version", -3);
    EXPECT_EQ(first.readInteger("qmdatacont", "client_version", 1), -3);

    // A change made behind both objects' backs, as the product does, is seen at once too.
    writeFile(path(QStringLiteral("shared.inf")), "[qmdatacont]\r\nclient_version=9\r\n");
    EXPECT_EQ(first.readInteger("qmdatacont", "client_version", 1), 9);
}

TEST_F(IniFileTest, FileNameIsMatchedWithoutRegardToCase)
{
    writeFile(path(QStringLiteral("davazire.INF")), "[qmdatacont]\r\nupdate=h\r\n");
    IniFile ini(path(QStringLiteral("Davazire.inf")));
    EXPECT_EQ(ini.readString("qmdatacont", "update", "x"), "h");
    ini.writeString("qmdatacont", "datapw", "0");
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("davazire.INF")});
    EXPECT_EQ(readFile(path(QStringLiteral("davazire.INF"))), "[qmdatacont]\r\nupdate=h\r\ndatapw=0\r\n");

    // Either separator, and folder names matched without regard to case as well.
    writeFile(path(QStringLiteral("Update/Log/8.ini")), "[f]\r\nName=x\r\n");
    EXPECT_EQ(IniFile(m_dir.path() + QStringLiteral("\\update\\LOG\\8.INI")).readString("f", "name", ""), "x");
}

TEST_F(IniFileTest, WriteKeepsPermissionsAndReadOnlyFileRefusesNamingThePath)
{
    const QString file = path(QStringLiteral("Davazire.inf"));
    writeFile(file, "[qmdatacont]\r\nupdate=h\r\n");
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    IniFile(file).writeString("qmdatacont", "update", "g");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);

    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    try {
        IniFile(file).writeString("qmdatacont", "update", "never");
        FAIL() << "a read-only settings file was written";
    } catch (const au::FileWriteFailure& failure) {
        EXPECT_TRUE(failure.text().contains(file)) << failure.what();
    }
    EXPECT_EQ(readFile(file), "[qmdatacont]\r\nupdate=g\r\n");
}

TEST_F(IniFileTest, WriteIntoMissingFolderFailsNamingThePath)
{
    const QString file = path(QStringLiteral("no/such/folder/Davazire.inf"));
    try {
        IniFile(file).writeInteger("qmdatacont", "client_version", 2);
        FAIL() << "a write into a missing folder succeeded";
    } catch (const au::FileWriteFailure& failure) {
        EXPECT_TRUE(failure.text().contains(QStringLiteral("Davazire.inf"))) << failure.what();
    }
}

// Run as root, a write keeps the owner, group and bits of the file it replaces, and a new file belongs
// to whoever owns its folder; run as a user who cannot give files away, the file becomes that user's
// and loses its set-ID bits.
TEST_F(IniFileTest, AWriteKeepsTheOwnerOrDropsTheSetIdBits)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    const struct {
        const char* what;
        bool unprivileged; // written by a child that runs as 65534
        bool exists;
        mode_t bits;
        uid_t expectedUid;
        mode_t expectedBits;
    } cases[] = {
        {"root rewrites the product user's file", false, true, 06640, 4242, 06640},
        {"root creates a file in the product user's folder", false, false, 0, 4242, 0644},
        {"an unprivileged user rewrites the product user's file", true, true, 06666, 65534, 0666},
    };
    const QByteArray folder = QFile::encodeName(m_dir.path());
    ASSERT_EQ(::chown(folder.constData(), 4242, 4243), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = path(QStringLiteral("Davazire.inf"));
        const QByteArray native = QFile::encodeName(file);
        QFile::remove(file);
        if (c.exists) {
            writeFile(file, "[qmdatacont]\r\nupdate=h\r\n");
            ASSERT_EQ(::chown(native.constData(), 4242, 4243), 0);
            ASSERT_EQ(::chmod(native.constData(), c.bits), 0);
        }
        const mode_t oldMask = ::umask(022);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(3);
            }
            try {
                IniFile(file).writeString("qmdatacont", "update", "g");
            } catch (const au::FileWriteFailure&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::umask(oldMask);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        struct stat st {};
        ASSERT_EQ(::stat(native.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, c.expectedUid);
        EXPECT_EQ(st.st_mode & 07777, c.expectedBits);
        EXPECT_EQ(IniFile(file).readString("qmdatacont", "update", ""), "g");
    }
}

// A process killed in the middle of a write must leave either the old file or the new one. The child
// rewrites a large settings file in a loop, alternating two complete contents, until it is killed;
// whatever moment the kill hits, the file must be one of the two. A kill that fell in a write leaves
// that write's replacement file behind; at least one round must show one, or no kill was shown to fall
// in a write (more rounds, each a little later, until one does).
TEST_F(IniFileTest, KilledWriterLeavesOldOrNewFileNeverHalfOfOne)
{
    const QString file = path(QStringLiteral("Davazire.inf"));
    const QByteArray a(4 << 20, 'a');
    const QByteArray b(4 << 20, 'b');
    IniFile(file).writeString("qmdatacont", "big", a);
    const QByteArray contentA = readFile(file);
    const QByteArray contentB = QByteArray(contentA).replace(a, b);

    int inAWrite = 0;
    for (int round = 0; round < 5 || (inAWrite == 0 && round < 30); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IniFile ini(file);
            for (int i = 0;; ++i) {
                ini.writeString("qmdatacont", "big", (i % 2) != 0 ? a : b);
            }
        }
        ::usleep(static_cast<useconds_t>(20000 + round * 17000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        const QByteArray now = readFile(file);
        EXPECT_TRUE(now == contentA || now == contentB) << "round " << round << ": " << now.size() << " bytes";
        const QStringList leftOver =
            QDir(m_dir.path()).entryList({QStringLiteral("Davazire.inf.au-*")}, QDir::Files | QDir::Hidden);
        if (!leftOver.isEmpty()) {
            ++inAWrite;
        }
        for (const QString& name : leftOver) {
            QFile::remove(m_dir.filePath(name));
        }
    }
    EXPECT_GT(inAWrite, 0);
}

TEST(LocalPath, ResolvesEachPartAgainstWhatExists)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("Update/NowLog"));
    writeFile(dir.path() + QStringLiteral("/Update/NowLog/Version.INI"), "x");
    const QString base = dir.path() + QLatin1Char('/');

    EXPECT_EQ(au::resolveLocalPath(base + QStringLiteral("update\\nowlog\\version.ini")),
              base + QStringLiteral("Update/NowLog/Version.INI"));
    // A part that does not exist is kept as written, and so is everything below it.
    EXPECT_EQ(au::resolveLocalPath(base + QStringLiteral("UPDATE/new\\Sub/f.txt")),
              base + QStringLiteral("Update/new/Sub/f.txt"));
    EXPECT_EQ(au::resolveLocalPath(base + QStringLiteral("update\\")), base + QStringLiteral("Update/"));
    EXPECT_TRUE(au::localFolderExists(base + QStringLiteral("UPDATE\\nowLOG")));
    EXPECT_TRUE(au::localFileExists(base + QStringLiteral("update/nowlog/version.ini")));
    EXPECT_FALSE(au::localFileExists(base + QStringLiteral("update/nowlog")));
}

// The resolver reads each folder once; what it answers must stay what resolveLocalPath answers while
// files are created and deleted through it.
TEST(LocalPath, ResolverAnswersAsResolveLocalPathThroughChanges)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("Update/Data"));
    const QString base = dir.path() + QLatin1Char('/');
    writeFile(base + QStringLiteral("Update/Data/Readme.TXT"), "x");
    writeFile(base + QStringLiteral("Update/Data/\u00C9t\u00E9.txt"), "x");
    const QStringList names = {QStringLiteral("update/data/readme.txt"),
                               QStringLiteral("Update\\Data\\README.txt"),
                               QStringLiteral("update/data/new.dat"),
                               QStringLiteral("update/data/NEW.DAT"),
                               QStringLiteral("update/data/\u00E9T\u00C9.TXT"),
                               QStringLiteral("update/missing/x.dat"),
                               QStringLiteral("update/data/"),
                               QStringLiteral("update/data/..")};
    au::LocalPathResolver resolver;
    const auto agree = [&](const char* when) {
        for (const QString& name : names) {
            EXPECT_EQ(resolver.resolve(base + name), au::resolveLocalPath(base + name))
                << when << ": " << qPrintable(name);
            EXPECT_EQ(resolver.fileExists(base + name), au::localFileExists(base + name))
                << when << ": " << qPrintable(name);
        }
    };
    agree("at first");

    const QString created = resolver.resolve(base + QStringLiteral("update/data/new.dat"));
    EXPECT_EQ(created, base + QStringLiteral("Update/Data/new.dat"));
    writeFile(created, "y");
    resolver.noteChanged(created);
    agree("after a file was created");
    EXPECT_EQ(resolver.resolve(base + QStringLiteral("UPDATE/DATA/New.Dat")), created);

    EXPECT_TRUE(resolver.deleteFile(base + QStringLiteral("update/data/README.TXT")));
    agree("after a file was deleted");
    EXPECT_FALSE(QFile::exists(base + QStringLiteral("Update/Data/Readme.TXT")));

    // Folders are remembered once resolved: one that appears is found, and one that goes and comes
    // back under another spelling is found under the new one.
    ASSERT_TRUE(QDir(base).mkdir(QStringLiteral("Update/Missing")));
    resolver.noteChanged(base + QStringLiteral("Update/Missing"));
    writeFile(base + QStringLiteral("Update/Missing/X.dat"), "z");
    agree("after a folder was created");
    ASSERT_TRUE(QFile::remove(base + QStringLiteral("Update/Missing/X.dat")));
    resolver.noteChanged(base + QStringLiteral("Update/Missing/X.dat"));
    ASSERT_TRUE(QDir(base).rmdir(QStringLiteral("Update/Missing")));
    resolver.noteChanged(base + QStringLiteral("Update/Missing"));
    ASSERT_TRUE(QDir(base).mkdir(QStringLiteral("Update/MISSING")));
    resolver.noteChanged(base + QStringLiteral("Update/MISSING"));
    writeFile(base + QStringLiteral("Update/MISSING/x.dat"), "z");
    agree("after a folder came back under another spelling");
    EXPECT_EQ(resolver.resolve(base + QStringLiteral("update/missing/x.dat")),
              base + QStringLiteral("Update/MISSING/x.dat"));
}

} // namespace
