/*
 * Carries out an upload inside a folder of this machine. enter finds or makes the product folder
 * and opens the handle that the other methods work through, so it comes first; walk then lists
 * what is there and remembers links and special files, which checkPlan holds against the plan
 * before anything is written. put fills temporary names and rename moves them into place. Each
 * change notes its parent folder in m_changed, and syncChanged flushes those folders before the
 * renames, between ranks and at the end.
 */
#include "folder_destination.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "platform/path.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <deque>

namespace au::publish {

namespace {

using platform::EntryInfo;
using platform::FileMode;
using platform::OpenMode;

// "a/b/c" gives "a/b", and "c" gives the empty path, which stands for the product folder itself.
QByteArray parentOf(QByteArrayView path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.first(slash).toByteArray();
}

QString shown(QByteArrayView path)
{
    return decodeGbk(path.toByteArray());
}

} // namespace

FolderDestination::FolderDestination(QByteArray productFolder, QByteArray base)
    : m_productFolder(std::move(productFolder))
    , m_base(std::move(base))
{
}

// Valid only once enter has returned true; before that m_folder is empty and must not be
// dereferenced.
const platform::Folder& FolderDestination::folder() const
{
    return *m_folder;
}

bool FolderDestination::enter(bool create)
{
    const EntryInfo base = platform::resolvedEntryAtPath(m_base);
    if (base.kind != EntryInfo::Kind::Folder) {
        throw Failure(QStringLiteral("The folder %1 does not exist, so the upload to %2 has nowhere to go: mount the "
                                     "disk or create the folder, and upload again")
                          .arg(QFile::decodeName(m_base), QFile::decodeName(m_productFolder)));
    }
    // The path up to the base is the vendor's to choose; below it nothing is followed.
    const platform::Folder opened = platform::Folder::open(m_base);
    // Cuts off the base and the separator after it: "/srv/www/a/b" with base "/srv/www" leaves
    // "a/b". A base that ends in a slash, such as "/", has its separator included already. The
    // product folder has to begin with the base for this to hold.
    const QByteArray below = m_productFolder.mid(m_base.size() + (m_base.endsWith('/') ? 0 : 1));
    QByteArray prefix;
    for (const QByteArray& part : below.split('/')) {
        // Grows by one part each round, "a" and then "a/b", so each level is checked or made
        // before the next one is looked up in it.
        prefix += (prefix.isEmpty() ? QByteArray() : QByteArray("/")) + part;
        const EntryInfo entry = opened.entry(prefix);
        if (entry.kind == EntryInfo::Kind::Missing) {
            if (!create) {
                return false;
            }
            static_cast<void>(opened.makeFolder(prefix, FileMode(0755)));
            // Flushes the folder that holds the new entry, so that the new folder itself outlasts
            // a power cut.
            opened.sync(parentOf(prefix));
        } else if (entry.kind != EntryInfo::Kind::Folder) {
            throw Failure(QStringLiteral("%1 is not a folder (a link or a file stands there); the upload never "
                                         "follows a link. Remove it, or upload to another folder")
                              .arg(opened.textOf(prefix)));
        }
    }
    // Set only when the whole path stands, so a false return or a failure leaves no handle behind.
    m_folder = opened.folder(below);
    return true;
}

void FolderDestination::walk(ServerView& view)
{
    // A queue instead of recursion, so deep trees cost no stack. The empty path is the product
    // folder and is entered into the view as well.
    std::deque<QByteArray> pending{QByteArray()};
    view.folders.insert(QByteArray());
    while (!pending.empty()) {
        const QByteArray current = pending.front();
        pending.pop_front();
        // Names at the top get no leading slash, so the paths have the relative form that parentOf
        // and checkPlan work with.
        const QByteArray prefix = current.isEmpty() ? QByteArray() : current + '/';
        for (const platform::FolderEntry& entry : folder().entries(current)) {
            const QByteArray path = prefix + entry.name;
            if (entry.kind == EntryInfo::Kind::Folder) {
                view.folders.insert(path);
                pending.push_back(path);
            } else if (entry.kind == EntryInfo::Kind::File) {
                view.files[path] = folder().entry(path).size;
            } else {
                // As an FTP server's links: left alone, and never written through (checkPlan).
                m_links.insert(path);
            }
        }
    }
}

std::optional<QByteArray> FolderDestination::fetch(const QByteArray& path, std::int64_t cap)
{
    platform::UniqueFd file;
    try {
        // Without NonBlocking, opening a named pipe would wait for a writer that may never come;
        // the check of the kind below then turns such an entry away.
        file = folder().openFile(path, OpenMode::Read | OpenMode::NonBlocking);
    } catch (const platform::PathFailure&) {
        return std::nullopt; // missing, or a link the upload refuses once it would write there
    }
    // Asks the open file and not the name, so the answer holds for the very file that is read,
    // even if the name is replaced meanwhile.
    if (platform::infoOf(file.get()).kind != EntryInfo::Kind::File) {
        return std::nullopt;
    }
    QByteArray content;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const std::int64_t read = platform::readSome(file.get(), buffer.data(), buffer.size());
        if (read < 0) {
            throw Failure(QStringLiteral("Cannot read %1: %2").arg(folder().textOf(path), platform::errnoText()));
        }
        // The end of the file. An empty file gives an empty array here, which differs from the
        // nullopt of a file that cannot be had.
        if (read == 0) {
            return content;
        }
        content.append(buffer.constData(), static_cast<qsizetype>(read));
        // Content of exactly cap bytes is still returned; one byte more gives nullopt and not a
        // shortened file. Testing after each block keeps memory within cap plus 64 KiB of content.
        if (content.size() > cap) {
            return std::nullopt;
        }
    }
}

void FolderDestination::refuseStrangeEntry(const QByteArray& path) const
{
    // Tests the path and then each folder above it: for "a/b/c" these are "a/b/c", "a/b" and "a".
    // A link at any level would lead the write elsewhere.
    for (QByteArray part = path; !part.isEmpty(); part = parentOf(part)) {
        if (m_links.contains(part)) {
            throw Failure(QStringLiteral("%1 is a symbolic link or a special file where the release puts %2; the "
                                         "upload never writes through a link, which may lead out of %3. Remove "
                                         "it, and upload again")
                              .arg(folder().textOf(part), shown(path), QFile::decodeName(m_productFolder)));
        }
    }
}

// Knows only the links that walk has met, so walk has to run before it.
void FolderDestination::checkPlan(const UploadPlan& plan)
{
    for (const QByteArray& path : plan.folders) {
        refuseStrangeEntry(path);
    }
    for (const QByteArray& path : plan.sends) {
        refuseStrangeEntry(path);
        // put opens the temporary name first, so a link standing there matters as much as one at
        // the final name.
        refuseStrangeEntry(temporaryNameOf(path));
    }
    for (const QByteArray& path : plan.removals) {
        // Only the folders that lead to the file are tested, not the name that is to go.
        refuseStrangeEntry(parentOf(path));
    }
}

void FolderDestination::makeFolder(const QByteArray& path)
{
    // A folder that is there already is accepted, so a repeated upload passes; anything else under
    // that name is refused.
    if (!folder().makeFolder(path, FileMode(0755)) && folder().entry(path).kind != EntryInfo::Kind::Folder) {
        throw Failure(
            QStringLiteral("%1 is not a folder; remove what stands there and upload again").arg(folder().textOf(path)));
    }
    m_changed.insert(parentOf(path));
}

void FolderDestination::put(const fs::path& local, const QByteArray& temporary)
{
    const platform::UniqueFd source = platform::openPath(pathBytes(local), OpenMode::Read);
    if (!source.valid()) {
        throw Failure(QStringLiteral("Cannot read %1: %2").arg(displayPath(local), platform::errnoText()));
    }
    // A file left by a broken-off run under this name is written over. Readable by all, as a web server
    // must read it; a program keeps its execute bit, as in the product folder.
    platform::UniqueFd target =
        folder().openFile(temporary, OpenMode::Write | OpenMode::Create | OpenMode::Truncate, FileMode(0600));
    const auto fail = [&](int error) {
        throw Failure(
            QStringLiteral("Cannot write %1: %2").arg(folder().textOf(temporary), platform::errnoText(error)));
    };
    // The mode given on opening counts only for a new file and is narrowed by the umask. Setting
    // it on the descriptor also corrects a leftover that had other bits.
    if (const int error = platform::setModeOf(target.get(), FileMode(isProgramFile(local) ? 0755 : 0644))) {
        fail(error);
    }
    if (const int error = platform::copyFromStart(source.get(), target.get())) {
        fail(error);
    }
    // The content must be on the disk before rename gives it its public name, or a power cut could
    // leave that name with missing data.
    if (const int error = platform::flushFile(target.get())) {
        fail(error);
    }
    if (const int error = target.close()) {
        fail(error);
    }
    m_changed.insert(parentOf(temporary));
}

void FolderDestination::syncChanged()
{
    for (const QByteArray& changed : m_changed) {
        folder().sync(changed);
    }
    // Cleared only after every flush went through; if one throws, the folders stay noted.
    m_changed.clear();
}

// Puts the entries made by makeFolder and put on the disk before the first file gets its final
// name.
void FolderDestination::beforeRenames()
{
    syncChanged();
}

void FolderDestination::rename(const QByteArray& temporary, const QByteArray& path, int rank)
{
    // The renames of one rank reach the disk before any of the next: after a power cut the folder holds
    // no list that names a file whose rename was lost.
    if (rank != m_rank) {
        // With ranks 0, 0, 1 this runs before the first rename, since m_rank starts at -1, and
        // before the third. Renames have to arrive grouped by rank, or the flushes lose their
        // meaning.
        syncChanged();
        m_rank = rank;
    }
    folder().rename(temporary, path);
    m_changed.insert(parentOf(path));
}

// An empty result means success; a text is the reason why nothing was removed.
std::optional<QString> FolderDestination::remove(const QByteArray& path)
{
    if (!folder().remove(path)) {
        return QStringLiteral("no such file");
    }
    m_changed.insert(parentOf(path));
    return std::nullopt;
}

// Flushes the folders of the last rank and of the removals, which no later rename would flush.
void FolderDestination::finish()
{
    syncChanged();
}

} // namespace au::publish
