#include "install/copy_folder_tree.h"

#include "install/install_file.h"
#include "platform/folder.h"
#include "settings/local_path.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>

#include <cerrno>
#include <optional>

namespace au {
namespace {

using platform::EntryInfo;
using platform::Folder;
using platform::FolderEntry;
using platform::PathFailure;

QByteArray nativePath(const QString& path)
{
    QByteArray native = QFile::encodeName(resolveLocalPath(path));
    while (native.size() > 1 && native.endsWith('/')) {
        native.chop(1);
    }
    return native;
}

QByteArray join(const QByteArray& folder, const QByteArray& name)
{
    return folder.isEmpty() ? name : folder + '/' + name;
}

// The names in one destination folder, read once for the whole folder, so that each staged name finds
// the entry it replaces without regard to case: the exact name first, else the first entry of the scan
// that matches, as the local path rules resolve it.
class FolderNames {
public:
    FolderNames(const Folder& root, const QByteArray& folder)
    {
        try {
            for (const FolderEntry& entry : root.entries(folder)) {
                add(entry.name);
            }
        } catch (const PathFailure&) {
            // A folder that does not exist yet has no names; a link in its place fails each file below.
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

// Where the copy reads and writes: each a name below an opened folder, so that nothing is resolved by
// path twice and no link on the way is followed.
struct CopyContext {
    InstallReport& files;
    InstallTransaction* transaction;
    const Folder& source;
    const Folder& destination;
    // The destination folder of the whole copy below destination ("" for destination itself): only it
    // is created one level deep.
    QByteArray top;
};

// Creates a destination folder, and the folders between it and the top one, when a file is about to
// go in; result ignored: a folder that cannot be created shows up as files that cannot be installed
// into it.
void ensureFolder(const CopyContext& context, const QByteArray& folder)
{
    if (folder.isEmpty()) {
        return;
    }
    try {
        if (context.transaction != nullptr) {
            context.transaction->ensureFolder(folder);
            return;
        }
        if (context.destination.entry(folder).exists()) {
            return;
        }
        const qsizetype slash = folder.lastIndexOf('/');
        if (folder != context.top && slash > 0) {
            ensureFolder(context, folder.left(slash));
        }
        static_cast<void>(context.destination.makeFolder(folder));
    } catch (const PathFailure&) {
    }
}

bool isTransactionFolder(const QByteArray& name)
{
    return name.compare(QByteArrayView(kInstallFolderName), Qt::CaseInsensitive) == 0;
}

// The entries of the staged folder source; nullopt when there is nothing to install from it.
std::optional<QList<FolderEntry>> stagedEntries(CopyContext& context, const QByteArray& source)
{
    try {
        return context.source.entries(source);
    } catch (const PathFailure& failure) {
        // A staging folder that is not there holds nothing to install; a link in its place is an error.
        if (failure.error() != ENOENT) {
            context.files.addProblem(failure.path(), failure.reason());
        }
        return std::nullopt;
    }
}

// Makes the destination folder ready for the first file that goes into it.
void useDestinationFolder(CopyContext& context, const QByteArray& destination)
{
    ensureFolder(context, destination);
    if (context.transaction != nullptr) {
        // Copies made beside the targets are swept from here, should the install die.
        try {
            context.transaction->journal({{InstallTransaction::Entry::UsedFolder, destination, {}, {}}}, false);
        } catch (const FileInstallFailure&) {
        }
    }
}

// Names read from a folder are used as they stand, so a folder whose name ends in a blank is entered by
// that very name. A destination folder is only created for a file that goes in, so a staged folder
// without files leaves no trace.
void copyTree(const QByteArray& source, const QByteArray& destination, CopyContext& context)
{
    FolderNames existing(context.destination, destination);
    QList<QByteArray> folders;
    InstallReport& files = context.files;
    InstallBatch batch(context.transaction);
    bool preparedAny = false;
    bool folderReady = false;
    const std::optional<QList<FolderEntry>> entries = stagedEntries(context, source);
    if (!entries) {
        return;
    }
    for (const FolderEntry& entry : *entries) {
        const QByteArray& name = entry.name;
        if (context.transaction != nullptr && destination.isEmpty() && isTransactionFolder(name)) {
            continue; // the install's own journal and kept files are never installed over
        }
        switch (entry.kind) {
        case EntryInfo::Kind::Folder:
            folders.append(name);
            break;
        case EntryInfo::Kind::File: {
            if (!folderReady) {
                useDestinationFolder(context, destination);
                folderReady = true;
            }
            const QByteArray target = existing.find(name);
            try {
                batch.add(context.source, join(source, name), context.destination, join(destination, target));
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
        case EntryInfo::Kind::Link:
        case EntryInfo::Kind::Other:
        case EntryInfo::Kind::Missing:
            // A link could send a write outside the installation, and a device or a pipe has no
            // content to install; they are passed over like files with foreign attributes.
            break;
        }
    }
    batch.commit(files);
    if (preparedAny) {
        // The renames of a folder's files reach the disk together, before anything records the install
        // as done.
        context.destination.sync(destination);
    }
    for (const QByteArray& folder : folders) {
        copyTree(join(source, folder), join(destination, existing.find(folder)), context);
    }
}

void deleteFiles(const Folder& root, const QByteArray& folder)
{
    QList<FolderEntry> entries;
    try {
        entries = root.entries(folder);
    } catch (const PathFailure&) {
        return;
    }
    for (const FolderEntry& entry : entries) {
        const QByteArray name = join(folder, entry.name);
        if (entry.kind == EntryInfo::Kind::Folder) {
            deleteFiles(root, name);
        } else {
            try {
                static_cast<void>(root.remove(name));
            } catch (const PathFailure&) {
            }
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

QByteArray parentOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArrayLiteral("/") : path.left(slash);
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
    InstallReport& files = report != nullptr ? *report : ownReport;
    const QByteArray nativeSource = nativePath(source);
    const QByteArray nativeDestination = nativePath(destination);
    try {
        // Within a transaction the destination is the installation, and a staging tree inside it is
        // read through the same handle.
        std::optional<Folder> ownDestination;
        const Folder* destinationFolder = nullptr;
        QByteArray top;
        if (transaction != nullptr) {
            destinationFolder = &transaction->folder();
        } else {
            ownDestination.emplace(Folder::open(parentOf(nativeDestination)));
            destinationFolder = &*ownDestination;
            top = nativeDestination.mid(nativeDestination.lastIndexOf('/') + 1);
        }
        std::optional<Folder> ownSource;
        const Folder* sourceFolder = destinationFolder;
        QByteArray sourceName = transaction != nullptr ? transaction->relativeOf(nativeSource) : QByteArray();
        if (sourceName.isEmpty()) {
            try {
                ownSource.emplace(Folder::open(nativeSource));
            } catch (const PathFailure& failure) {
                if (failure.error() != ENOENT) {
                    files.addProblem(failure.path(), failure.reason());
                }
                return; // no staging tree: nothing to copy
            }
            sourceFolder = &*ownSource;
        }
        CopyContext context{files, transaction, *sourceFolder, *destinationFolder, top};
        copyTree(sourceName, top, context);
    } catch (const PathFailure& failure) {
        files.addProblem(failure.path(), failure.reason());
    }
}

void DeleteFolderFiles(QString folder)
{
    IncludeBackslash(folder);
    try {
        deleteFiles(Folder::open(nativePath(folder)), {});
    } catch (const PathFailure&) {
    }
}

void DeleteFolderFiles(const platform::Folder& root, const QByteArray& folder)
{
    deleteFiles(root, folder);
}

} // namespace au
