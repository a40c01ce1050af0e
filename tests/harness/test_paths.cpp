/*
 * Gives the tests their source and build folders, whole-file reading and writing, and a snapshot
 * of a folder tree that can be compared before and after an action. File errors are reported to
 * the running test and the call then returns.
 */
#include "harness/test_paths.h"

#include "harness/test_failure.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace au::test {

namespace {
QString fromEnvironment(const char* name, const char* fallback)
{
    const QByteArray value = qgetenv(name);
    // A variable set to nothing counts as unset.
    return value.isEmpty() ? QString::fromUtf8(fallback) : QString::fromLocal8Bit(value);
}
} // namespace

QString sourceDir()
{
    return fromEnvironment("AU_SOURCE_DIR", AU_DEFAULT_SOURCE_DIR);
}

QString binaryDir()
{
    return fromEnvironment("AU_BINARY_DIR", AU_DEFAULT_BINARY_DIR);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        AU_FAIL_RUNNING_TEST("cannot write " + path.toStdString());
        return;
    }
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        AU_FAIL_RUNNING_TEST("cannot read " + path.toStdString());
        // The caller goes on with empty bytes, the same result as for an empty file.
        return {};
    }
    return file.readAll();
}

std::map<QString, QByteArray> ownersAndContents(const QString& folder)
{
    std::map<QString, QByteArray> entries;
    const auto add = [&entries](const QString& path) {
        struct stat st {};
        // lstat describes a symbolic link itself, so a link swapped for its target shows up.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            entries[path] = "missing";
            return;
        }
        // A regular file of root with mode 0644 gives "0:0 100644 " and 16 hex digits of its
        // SHA-256.
        QByteArray line = QByteArray::number(st.st_uid) + ":" + QByteArray::number(st.st_gid) + " " +
                          QByteArray::number(st.st_mode, 8);
        if (S_ISREG(st.st_mode)) {
            line += " " + QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex().left(16);
        }
        entries[path] = line;
    };
    add(folder);
    // Hidden and System bring in dot files, broken links and special files.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        add(it.next());
    }
    return entries;
}

} // namespace au::test
