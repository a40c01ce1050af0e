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

struct CopyContext {
    InstallReport& files;
    InstallTransaction* transaction;
    // The destination folder of the whole copy, without its final "/".
    QByteArray top;
};

QByteArray withoutSlash(const QByteArray& folder)
{
    return folder.size() > 1 && folder.endsWith('/') ? folder.chopped(1) : folder;
}

// Creates a destination folder, and the folders between it and the top one, when a file is about to
// go in; result ignored: a folder that cannot be created shows up as files that cannot be installed
// into it. The top folder itself is only ever created one level deep.
void ensureFolder(const CopyContext& context, const QByteArray& folder)
{
    const QByteArray path = withoutSlash(folder);
    if (context.transaction != nullptr && path != context.top) {
        try {
            context.transaction->ensureFolder(path);
        } catch (const FileInstallFailure&) {
        }
        return;
    }
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        return;
    }
    const qsizetype slash = path.lastIndexOf('/');
    if (path != context.top && slash > 0) {
        ensureFolder(context, path.left(slash + 1));
    }
    static_cast<void>(::mkdir(path.constData(), 0777));
}

bool isTransactionFolder(const QByteArray& name)
{
    return name.compare(QByteArrayView(".autoupdate-install"), Qt::CaseInsensitive) == 0;
}

// Both folders are resolved native paths ending in "/". Names read from a folder are used as they
// stand, so a folder whose name ends in a blank is entered by that very name. A destination folder is
// only created for a file that goes in, so a staged folder without files leaves no trace.
void copyTree(const QByteArray& source, const QByteArray& destination, CopyContext& context)
{
    FolderNames existing(destination);
    QList<QByteArray> folders;
    InstallReport& files = context.files;
    InstallBatch batch(context.transaction);
    bool preparedAny = false;
    bool folderReady = false;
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
            if (context.transaction != nullptr && withoutSlash(destination) == context.top &&
                isTransactionFolder(name)) {
                continue; // the install's own journal and kept files are never installed over
            }
            switch (entryKind(dir.get(), entry)) {
            case EntryKind::Folder:
                folders.append(name);
                break;
            case EntryKind::File: {
                if (!folderReady) {
                    ensureFolder(context, destination);
                    if (context.transaction != nullptr) {
                        // Copies made beside the targets are swept from here, should the install die.
                        try {
                            context.transaction->journal(
                                {{InstallTransaction::Entry::UsedFolder, withoutSlash(destination), {}, {}}}, false);
                        } catch (const FileInstallFailure&) {
                        }
                    }
                    folderReady = true;
                }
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
        copyTree(source + folder + '/', destination + existing.find(folder) + '/', context);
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

void CopyFolderTree(QString source, QString destination, InstallReport* report, InstallTransaction* transaction)
{
    source = trimmedBlanksAndControls(source);
    destination = trimmedBlanksAndControls(destination);
    if (source.isEmpty() || destination.isEmpty()) {
        return;
    }
    IncludeBackslash(source);
    IncludeBackslash(destination);
    InstallReport ownReport;
    const QByteArray top = nativeFolder(destination);
    CopyContext context{report != nullptr ? *report : ownReport, transaction, withoutSlash(top)};
    copyTree(nativeFolder(source), top, context);
}

void DeleteFolderFiles(QString folder)
{
    IncludeBackslash(folder);
    deleteFiles(nativeFolder(folder));
}

} // namespace au
