#include "install/copy_folder_tree.h"

#include "install/install_file.h"
#include "install/posix_handles.h"
#include "settings/local_path.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace au {
namespace {

enum class EntryKind { File, Folder, Other };

// The kind of a scanned entry as the entry itself is, never what a link points to.
EntryKind entryKind(DIR* dir, const dirent* entry)
{
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return EntryKind::Other;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
        return EntryKind::File;
    }
    return type == DT_DIR ? EntryKind::Folder : EntryKind::Other;
}

bool isDotOrDotDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

QByteArray nativeFolder(const QString& path)
{
    QByteArray native = QFile::encodeName(resolveLocalPath(path));
    if (!native.endsWith('/')) {
        native.append('/');
    }
    return native;
}

// The names in one destination folder, read once for the whole folder, so that each staged name finds
// the entry it replaces without regard to case: the exact name first, else the first entry of the scan
// that matches, as the local path rules resolve it.
class FolderNames {
public:
    explicit FolderNames(const QByteArray& folder)
    {
        const DirHandle dir(::opendir(folder.constData()));
        if (!dir) {
            return;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            if (!isDotOrDotDot(entry->d_name)) {
                add(QByteArray(entry->d_name));
            }
        }
    }

    // The existing entry that name replaces, or name itself for a new entry.
    [[nodiscard]] QByteArray find(const QByteArray& name) const
    {
        if (m_exact.contains(name)) {
            return name;
        }
        const QString key = foldedKey(name);
        return key.isNull() ? name : m_folded.value(key, name);
    }

    void add(const QByteArray& name)
    {
        m_exact.insert(name);
        const QString key = foldedKey(name);
        if (!key.isNull() && !m_folded.contains(key)) {
            m_folded.insert(key, name);
        }
    }

private:
    // A name that is not valid UTF-8 has no letters to compare and matches only itself.
    static QString foldedKey(const QByteArray& name)
    {
        const QString text = QString::fromUtf8(name);
        return text.toUtf8() == name ? text.toCaseFolded() : QString();
    }

    QSet<QByteArray> m_exact;
    QHash<QString, QByteArray> m_folded;
};

// The renames of a folder's files reach the disk together, before anything records the install as done.
void syncFolder(const QByteArray& folder)
{
    const FileDescriptor fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        static_cast<void>(::fsync(fd.get()));
    }
}

// Both folders are resolved native paths ending in "/". Names read from a folder are used as they
// stand, so a folder whose name ends in a blank is entered by that very name.
void copyTree(const QByteArray& source, const QByteArray& destination, InstallReport* report)
{
    struct stat st {};
    if (::stat(destination.constData(), &st) != 0) {
        // One level, result ignored: the folder above was created by the call above this one, and a
        // folder that cannot be created shows up as files that cannot be installed into it.
        static_cast<void>(::mkdir(destination.constData(), 0777));
    }

    FolderNames existing(destination);
    QList<QByteArray> folders;
    InstallReport ownReport;
    InstallReport& files = report != nullptr ? *report : ownReport;
    InstallBatch batch;
    bool preparedAny = false;
    {
        const DirHandle dir(::opendir(source.constData()));
        if (!dir) {
            return;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            if (isDotOrDotDot(entry->d_name)) {
                continue;
            }
            const QByteArray name(entry->d_name);
            switch (entryKind(dir.get(), entry)) {
            case EntryKind::Folder:
                folders.append(name);
                break;
            case EntryKind::File: {
                const QByteArray target = existing.find(name);
                try {
                    batch.add(source + name, destination + target);
                    existing.add(target);
                    preparedAny = true;
                } catch (const FileInstallFailure& failure) {
                    files.addProblem(failure.path(), failure.reason());
                }
                if (batch.full()) {
                    batch.commit(files);
                }
                break;
            }
            case EntryKind::Other:
                // A link could send a write outside the installation, and a device or a pipe has no
                // content to install; they are passed over like files with foreign attributes.
                break;
            }
        }
    }
    batch.commit(files);
    if (preparedAny) {
        syncFolder(destination);
    }
    for (const QByteArray& folder : folders) {
        copyTree(source + folder + '/', destination + existing.find(folder) + '/', report);
    }
}

void deleteFiles(const QByteArray& folder)
{
    const DirHandle dir(::opendir(folder.constData()));
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (entryKind(dir.get(), entry) == EntryKind::Folder) {
            if (!isDotOrDotDot(entry->d_name)) {
                deleteFiles(folder + name + '/');
            }
        } else {
            const QByteArray path = folder + name;
            static_cast<void>(::unlink(path.constData()));
        }
    }
}

bool isBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}

QString trimmedBlanksAndControls(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlankOrControl(text.at(begin))) {
        ++begin;
    }
    while (end > begin && isBlankOrControl(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

} // namespace

void IncludeBackslash(QString& path)
{
    if (!path.endsWith(QLatin1Char('\\'))) {
        path.append(QLatin1Char('\\'));
    }
}

void CopyFolderTree(QString source, QString destination, InstallReport* report)
{
    source = trimmedBlanksAndControls(source);
    destination = trimmedBlanksAndControls(destination);
    if (source.isEmpty() || destination.isEmpty()) {
        return;
    }
    IncludeBackslash(source);
    IncludeBackslash(destination);
    copyTree(nativeFolder(source), nativeFolder(destination), report);
}

void DeleteFolderFiles(QString folder)
{
    IncludeBackslash(folder);
    deleteFiles(nativeFolder(folder));
}

} // namespace au
