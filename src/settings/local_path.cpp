#include "settings/local_path.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace au {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool exists(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

bool asciiEqualsIgnoreCase(const char* a, const QByteArray& b)
{
    qsizetype i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return a[i] == '\0' && i == b.size();
}

bool isAscii(const QByteArray& name)
{
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The entry of folder whose name equals part without regard to case, or an empty array.
QByteArray findIgnoringCase(const QByteArray& folder, const QByteArray& part)
{
    const DirHandle dir(::opendir(folder.isEmpty() ? "." : folder.constData()));
    if (!dir) {
        return {};
    }
    const bool ascii = isAscii(part);
    const QString wanted = ascii ? QString() : QFile::decodeName(part);
    while (const dirent* entry = ::readdir(dir.get())) {
        if (ascii) {
            if (asciiEqualsIgnoreCase(entry->d_name, part)) {
                return QByteArray(entry->d_name);
            }
        } else if (QFile::decodeName(entry->d_name).compare(wanted, Qt::CaseInsensitive) == 0) {
            return QByteArray(entry->d_name);
        }
    }
    return {};
}

} // namespace

QString resolveLocalPath(const QString& path)
{
    QString normal = path;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool absolute = normal.startsWith(QLatin1Char('/'));
    const bool trailing = normal.endsWith(QLatin1Char('/')) && normal.size() > 1;

    QByteArray current = absolute ? QByteArray("/") : QByteArray();
    bool resolving = true; // once a part does not exist, nothing below it can
    const QStringList parts = normal.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QByteArray encoded = QFile::encodeName(part);
        const QByteArray folder = current;
        if (!current.isEmpty() && !current.endsWith('/')) {
            current.append('/');
        }
        if (!resolving || part == QLatin1String(".") || part == QLatin1String("..")) {
            current.append(encoded);
            continue;
        }
        if (exists(current + encoded)) {
            current.append(encoded);
            continue;
        }
        const QByteArray match = findIgnoringCase(folder, encoded);
        if (match.isEmpty()) {
            resolving = false;
            current.append(encoded);
        } else {
            current.append(match);
        }
    }
    if (trailing && !current.endsWith('/')) {
        current.append('/');
    }
    return QFile::decodeName(current);
}

QString folderWithSeparator(const QString& folder)
{
    QString result = folder;
    if (!result.endsWith(QLatin1Char('/')) && !result.endsWith(QLatin1Char('\\'))) {
        result.append(QLatin1Char('/'));
    }
    return result;
}

bool localFileExists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(resolveLocalPath(path)).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool localFolderExists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(resolveLocalPath(path)).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createLocalFolder(const QString& path)
{
    return ::mkdir(QFile::encodeName(resolveLocalPath(path)).constData(), 0777) == 0;
}

bool deleteLocalFile(const QString& path)
{
    return ::unlink(QFile::encodeName(resolveLocalPath(path)).constData()) == 0;
}

} // namespace au
