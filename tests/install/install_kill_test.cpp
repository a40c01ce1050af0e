#include "harness/test_paths.h"
#include "tree_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <ostream>

namespace au {
namespace {

using test::StagingPlace;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;
constexpr qsizetype kLargeSize = qsizetype{1} << 20;
constexpr int kTopFiles = 4;
constexpr qsizetype kTopSize = qsizetype{8} << 20;

// The content of one version of a file: a pattern that differs from the other version in every
// block and in its length, so that any mix of the two, or a cut-off copy, matches neither.
QByteArray content(const QString& name, char version, qsizetype size)
{
    const QByteArray unit = QByteArray(1, version) + ':' + name.toUtf8() + ';';
    return unit.repeated(size / unit.size() + 1).left(size);
}

struct TreeFile {
    QString name;
    qsizetype oldSize;
    qsizetype newSize;
};

// Files go in before sub-folders, so the top folder's large files come first, in whatever order the
// scan gives them. The child reports the first of them, and the kill then falls while the next one is
// being installed. A thousand more files in sub-folders follow.
QList<TreeFile> treeFiles()
{
    QList<TreeFile> files;
    for (int large = 0; large < kTopFiles; ++large) {
        files.append({QStringLiteral("top%1.bin").arg(large), kTopSize - 4096, kTopSize});
    }
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const qsizetype size = 512 + (folder * kFilesPerFolder + file) % 16 * 1024;
            files.append({QStringLiteral("more/f%1/file%2.dat").arg(folder).arg(file), size + 100, size});
        }
        files.append({QStringLiteral("more/f%1/large.bin").arg(folder), kLargeSize - 4096, kLargeSize});
    }
    return files;
}

// The bytes a process has written so far, from /proc/<pid>/io, or -1 once it cannot be read.
qint64 bytesWrittenBy(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:")) {
            bool ok = false;
            const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
            return ok ? value : -1;
        }
    }
    return -1;
}

struct KillCase {
    StagingPlace place;
    // How far the child writes after it reported its first file before it is killed. Where the staged
    // file is renamed into place nothing is written, and the kill falls at once; where it is copied, the
    // kill waits until the next large file is partly copied, so that a copy written straight over the
    // old file would be caught half done.
    qint64 killAfterBytes;
};
void PrintTo(const KillCase& c, std::ostream* out)
{
    *out << test::placeName(c.place);
}

class InstallKilled : public ::testing::TestWithParam<KillCase> {};

// SIGKILL in the middle of a large install: every installed file is wholly old or wholly new.
TEST_P(InstallKilled, LeavesEveryFileWhollyOldOrWhollyNew)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const test::StagingArea staging(GetParam().place, dir.path());
    if (!staging.valid()) {
        GTEST_SKIP() << "no second file system to stage on";
    }
    const QString installation = dir.path() + QStringLiteral("/installed");
    const QList<TreeFile> files = treeFiles();
    for (const TreeFile& file : files) {
        test::writeFile(installation + QLatin1Char('/') + file.name, content(file.name, 'O', file.oldSize));
        test::writeFile(staging.root() + QLatin1Char('/') + file.name, content(file.name, 'N', file.newSize));
    }
    staging.finish();

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(AU_INSTALL_TREE_CHILD), {staging.root(), installation});
    ASSERT_TRUE(child.waitForStarted(-1)) << child.errorString().toStdString();
    while (!child.canReadLine() && child.state() == QProcess::Running) {
        child.waitForReadyRead(-1);
    }
    ASSERT_EQ(child.readLine(), "installing\n");
    const qint64 start = bytesWrittenBy(child.processId());
    ASSERT_GE(start, 0);
    for (qint64 written = start; written >= 0 && written - start < GetParam().killAfterBytes;
         written = bytesWrittenBy(child.processId())) {
        QThread::usleep(100);
    }
    child.kill();
    ASSERT_TRUE(child.waitForFinished(-1));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    int oldFiles = 0;
    int newFiles = 0;
    for (const TreeFile& file : files) {
        const QByteArray installed = test::readFile(installation + QLatin1Char('/') + file.name);
        if (installed.size() == file.newSize && installed == content(file.name, 'N', file.newSize)) {
            ++newFiles;
        } else if (installed.size() == file.oldSize && installed == content(file.name, 'O', file.oldSize)) {
            ++oldFiles;
        } else {
            ADD_FAILURE() << file.name.toStdString() << " is half installed (" << installed.size() << " bytes)";
        }
    }
    // Both kinds present show that the kill really fell in the middle of the install.
    EXPECT_GT(newFiles, 0);
    EXPECT_GT(oldFiles, 0);
}

INSTANTIATE_TEST_SUITE_P(Places, InstallKilled,
                         ::testing::Values(KillCase{StagingPlace::SameFileSystem, 0},
                                           KillCase{StagingPlace::SecondName, kTopSize / 4},
                                           KillCase{StagingPlace::OtherFileSystem, kTopSize / 4}),
                         [](const auto& killCase) { return test::placeName(killCase.param.place); });

} // namespace
} // namespace au
