/*
 * Builds staging trees for install tests and inspects what lies on disk afterwards. A StagingArea
 * picks its root in the constructor; the test then fills that root and calls finish(), which adds
 * the hard links only SecondName needs. An empty root is the sole sign that a place is
 * unavailable. The inspecting helpers use lstat, so they report on a link itself and not on its
 * target.
 */
#include "tree_helpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace au::test {

std::string placeName(StagingPlace place)
{
    switch (place) {
    case StagingPlace::SameFileSystem:
        return "SameFileSystem";
    case StagingPlace::SecondName:
        return "SecondName";
    case StagingPlace::OtherFileSystem:
        return "OtherFileSystem";
    }
    return "Unknown";
}

namespace {
dev_t deviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

QStringList entriesBelow(const QString& folder, bool folders)
{
    QStringList result;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isDir() follows links, so a link to a folder has to be ruled out here; it is listed
        // among the files.
        const bool isFolder = info.isDir() && !info.isSymLink();
        if (isFolder == folders) {
            result.append(QDir(folder).relativeFilePath(info.filePath()));
        }
    }
    // QDirIterator promises no order; sorting lets two lists be compared directly.
    result.sort();
    return result;
}
} // namespace

StagingArea::StagingArea(StagingPlace place, const QString& besideFolder)
    : m_place(place)
{
    if (place != StagingPlace::OtherFileSystem) {
        m_root = besideFolder + QStringLiteral("/staging");
        m_secondNames = besideFolder + QStringLiteral("/second-names");
        QDir().mkpath(m_root);
        return;
    }
    if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        return;
    }
    m_otherFileSystem = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/au-install-XXXXXX"));
    // Another path alone does not prove another file system, so the device numbers are compared;
    // besideFolder must exist by now, as a failed stat yields 0.
    if (m_otherFileSystem->isValid() && deviceOf(m_otherFileSystem->path()) != deviceOf(besideFolder)) {
        m_root = m_otherFileSystem->path() + QStringLiteral("/staging");
        QDir().mkpath(m_root);
    }
}

// Call once, after the tree is filled: numbering restarts at 1, so a second call would meet
// existing names and fail the assertion.
void StagingArea::finish() const
{
    if (m_place != StagingPlace::SecondName) {
        return;
    }
    QDir().mkpath(m_secondNames);
    int counter = 0;
    for (const QString& file : filesBelow(m_root)) {
        const QString path = m_root + QLatin1Char('/') + file;
        if (!isRegularFile(path)) {
            continue;
        }
        // Numbers keep the flat folder free of clashes: lib/a.dll and plugins/a.dll become 1 and
        // 2.
        const QString second = m_secondNames + QLatin1Char('/') + QString::number(++counter);
        ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
    }
}

mode_t permissionBits(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    // Drops the file type but keeps the set-ID and sticky bits: 0104750 gives 04750.
    return st.st_mode & 07777;
}

void setPermissionBits(const QString& path, mode_t mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

bool isSymlink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isRegularFile(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// A rename keeps the inode number, while a copy to a new file gets its own.
ino_t inodeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_ino;
}

void makeSymlink(const QString& target, const QString& link)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

QStringList filesBelow(const QString& folder)
{
    return entriesBelow(folder, false);
}

QStringList foldersBelow(const QString& folder)
{
    return entriesBelow(folder, true);
}

} // namespace au::test
