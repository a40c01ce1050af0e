/*
 * Turns a path in either separator and any case into the spelling found on disk, and tests,
 * creates or removes entries under that spelling. The free functions look at the disk afresh, one
 * part after another. LocalPathResolver resolves an existing folder that way once, remembers it,
 * and finds the last name in a listing held in memory, which noteChanged keeps in step. Both ways
 * must choose the same entry, so the match rules of findIgnoringCase and resolveName have to
 * change together.
 */
#include "settings/local_path.h"

#include "platform/path.h"

#include <QFile>

#include <optional>

namespace au {
namespace {

using platform::EntryInfo;

bool exists(const QByteArray& path)
{
    return platform::entryAtPath(path).exists();
}

// Whether something that is not a folder stands at path, links followed; or a folder when folder is set.
bool existsAs(const QByteArray& path, bool folder)
{
    const EntryInfo entry = platform::resolvedEntryAtPath(path);
    return entry.exists() && (entry.kind == EntryInfo::Kind::Folder) == folder;
}

// a ends at its NUL and b at its size, and both must end together: "log" against "logs" stops at i
// = 3 and fails the last test. Only A to Z are folded; other bytes must be equal.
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

QByteArray asciiLower(QByteArray name)
{
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// The entry of folder whose name equals part without regard to case, or an empty array.
QByteArray findIgnoringCase(const QByteArray& folder, const QByteArray& part)
{
    const bool ascii = isAscii(part);
    const QString wanted = ascii ? QString() : QFile::decodeName(part);
    QByteArray found;
    // An empty folder means a relative path with no part taken yet, so the current directory is
    // scanned. A scan that fails before a match leaves found empty, and the part then stays as
    // written.
    static_cast<void>(
        platform::scanFolderAtPath(folder.isEmpty() ? QByteArrayLiteral(".") : folder, [&](const char* name) {
            if (ascii ? asciiEqualsIgnoreCase(name, part)
                      : QFile::decodeName(name).compare(wanted, Qt::CaseInsensitive) == 0) {
                found = QByteArray(name);
                return false;
            }
            return true;
        }));
    return found;
}

} // namespace

// With only update/NowLog on disk, "Update\nowlog\New\a.txt" becomes "update/NowLog/New/a.txt":
// two parts take the spelling found, New matches nothing, and from there the text is copied
// without looking at the disk.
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
        // Dot parts are copied, not collapsed, so ".." keeps the meaning the file system gives it.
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
    return existsAs(QFile::encodeName(resolveLocalPath(path)), false);
}

bool localFolderExists(const QString& path)
{
    return existsAs(QFile::encodeName(resolveLocalPath(path)), true);
}

// A folder that exists in another case is the one tried, so no second spelling appears beside it.
bool createLocalFolder(const QString& path)
{
    return platform::makeFolderAtPath(QFile::encodeName(resolveLocalPath(path)));
}

bool deleteLocalFile(const QString& path)
{
    return platform::removeFileAtPath(QFile::encodeName(resolveLocalPath(path)));
}

// std::map keeps its elements in place, so the returned reference stays valid while other folders
// are added.
LocalPathResolver::Folder& LocalPathResolver::folder(const QByteArray& native)
{
    const auto found = m_folders.find(native);
    if (found != m_folders.end()) {
        return found->second;
    }
    Folder& read = m_folders[native];
    static_cast<void>(platform::scanFolderAtPath(native, [&read](const char* entry) {
        const QByteArray name(entry);
        // Only the first entry of each spelling answers, as the scan of findIgnoringCase stops there.
        const QByteArray key = asciiLower(name);
        if (!read.firstAsciiMatch.contains(key)) {
            // The size before push_back is the index this name is about to get. With A.txt then
            // a.TXT, the key a.txt stays at 0 while both names enter exact and entries.
            read.firstAsciiMatch.insert(key, read.entries.size());
        }
        read.exact.insert(name);
        read.entries.push_back(name);
        return true;
    }));
    return read;
}

// Makes the choice of resolveLocalPath for one name: exact spelling, then first match, else the
// name unchanged. An ASCII name costs one hash lookup; any other is compared with the entries in
// scan order.
QByteArray LocalPathResolver::resolveName(const Folder& folder, const QByteArray& name)
{
    if (folder.exact.contains(name)) {
        return name;
    }
    if (isAscii(name)) {
        const auto match = folder.firstAsciiMatch.constFind(asciiLower(name));
        return match == folder.firstAsciiMatch.constEnd() ? name : folder.entries[*match];
    }
    const QString wanted = QFile::decodeName(name);
    for (const QByteArray& entry : folder.entries) {
        if (!entry.isNull() && QFile::decodeName(entry).compare(wanted, Qt::CaseInsensitive) == 0) {
            return entry;
        }
    }
    return name;
}

std::optional<QByteArray> LocalPathResolver::existingFolder(const QString& path)
{
    // Only a folder that exists is kept: one that does not may be created by the caller, and then
    // resolves afresh. Nothing else removes folders here meanwhile (see the class's comment).
    const auto known = m_resolvedFolders.constFind(path);
    if (known != m_resolvedFolders.constEnd()) {
        return *known;
    }
    QByteArray native = QFile::encodeName(resolveLocalPath(path));
    // m_folders is keyed without a trailing slash, the form noteChanged cuts from a file's path;
    // the size test spares the root "/".
    while (native.size() > 1 && native.endsWith('/')) {
        native.chop(1);
    }
    // A folder that did not resolve whole leaves the rest of the path as written; resolveLocalPath
    // says so without reading anything.
    if (!existsAs(native, true)) {
        return std::nullopt;
    }
    m_resolvedFolders.insert(path, native);
    return native;
}

QString LocalPathResolver::resolve(const QString& path)
{
    QString normal = path;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = normal.lastIndexOf(QLatin1Char('/'));
    const QString leaf = slash < 0 ? QString() : normal.mid(slash + 1);
    // The listing serves only a real last name below a folder. A bare name, one like "/a.txt", a
    // trailing separator and dot parts go through resolveLocalPath instead.
    if (slash <= 0 || leaf.isEmpty() || leaf == QLatin1String(".") || leaf == QLatin1String("..")) {
        return resolveLocalPath(path);
    }
    const std::optional<QByteArray> resolvedFolder = existingFolder(normal.left(slash));
    if (!resolvedFolder) {
        return resolveLocalPath(path);
    }
    QByteArray native = *resolvedFolder;
    const QByteArray name = resolveName(folder(native), QFile::encodeName(leaf));
    if (!native.endsWith('/')) {
        native.append('/');
    }
    return QFile::decodeName(native + name);
}

bool LocalPathResolver::fileExists(const QString& path)
{
    return existsAs(QFile::encodeName(resolve(path)), false);
}

bool LocalPathResolver::deleteFile(const QString& path)
{
    const QString resolved = resolve(path);
    const bool deleted = platform::removeFileAtPath(QFile::encodeName(resolved));
    // Called even when the removal failed, since noteChanged asks the disk itself and leaves a
    // listed name that is still there alone.
    noteChanged(resolved);
    return deleted;
}

void LocalPathResolver::noteChanged(const QString& resolvedPath)
{
    const QByteArray native = QFile::encodeName(resolvedPath);
    const qsizetype slash = native.lastIndexOf('/');
    if (slash < 0) {
        return;
    }
    const bool present = exists(native);
    if (!present) {
        // A folder that went resolves afresh, and so does everything below it.
        const QByteArray below = native + '/';
        m_resolvedFolders.removeIf(
            [&](const auto& known) { return known.value() == native || known.value().startsWith(below); });
    }
    // For "/a.txt" the cut at 0 would give an empty key, but the root is stored as "/".
    const auto found = m_folders.find(slash == 0 ? QByteArray("/") : native.left(slash));
    if (found == m_folders.end()) {
        return; // never read, so read afresh when it is needed
    }
    Folder& read = found->second;
    const QByteArray name = native.mid(slash + 1);
    // When memory already agrees nothing is done, so a second call adds no duplicate. Past this
    // test an absent name is sure to be in entries, which the unbounded search below relies on.
    if (present == read.exact.contains(name)) {
        return;
    }
    const QByteArray key = asciiLower(name);
    if (present) {
        // A new entry goes last: had another of its spelling existed, the name would have resolved
        // to that one and not been created, so no first match moves.
        read.exact.insert(name);
        if (!read.firstAsciiMatch.contains(key)) {
            read.firstAsciiMatch.insert(key, read.entries.size());
        }
        read.entries.push_back(name);
        return;
    }
    read.exact.remove(name);
    std::size_t removed = 0;
    while (read.entries[removed] != name) {
        ++removed;
    }
    read.entries[removed] = QByteArray();
    // Only losing the first match moves the index. With A.txt at 0 and a.TXT at 1, removing A.txt
    // hands the key a.txt to 1; removing a.TXT finds 0 here and changes nothing.
    if (read.firstAsciiMatch.value(key, read.entries.size()) == removed) {
        read.firstAsciiMatch.remove(key);
        for (std::size_t i = removed + 1; i < read.entries.size(); ++i) {
            if (!read.entries[i].isNull() && asciiLower(read.entries[i]) == key) {
                read.firstAsciiMatch.insert(key, i);
                break;
            }
        }
    }
}

} // namespace au
