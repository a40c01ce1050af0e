#pragma once

#include "common/error.h"
#include "install/install_report.h"
#include "install/install_transaction.h"
#include "install/opened_folders.h"
#include "platform/folder.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace au {

// A staged file that could not be installed; the file at its destination was left as it was.
class FileInstallFailure : public platform::PathFailure {
public:
    FileInstallFailure(const QString& path, const Message& reason);
    FileInstallFailure(const QString& path, const QString& reason)
        : FileInstallFailure(path, Message::plain(reason))
    {
    }
};

// Installs staged regular files over their targets, several at a time. Each file is a name below an
// opened folder (platform::Folder), resolved beneath it without following links; names are already
// matched by the local path rules. A target is only ever replaced by a rename, and the new content
// reaches the disk before it, so each target holds its old content or the whole new one, whenever the
// process dies.
//
// When a staged file has no other name and lies on its target's file system, the staged file itself is
// renamed into place: the staging tree is emptied after the install anyway, so that rename is the copy.
// Otherwise its content goes to a temporary file beside the target first.
//
// The files are flushed together before any of them is renamed: on a journalling file system the first
// flush then commits the metadata of all of them, instead of one commit per file.
//
// An installed file keeps the owner, group and permission bits of the file it replaces; a new file keeps
// the staged file's bits and, within a transaction, gets the installation folder's owner and group.
// Where the owner cannot be given (an unprivileged process), the set-user-ID and set-group-ID bits go.
//
// Within a transaction (see InstallTransaction) each replaced file is moved aside, not overwritten, and
// every change is journalled first, so that the whole update can be undone. Anything at the target that is not a
// regular file or a folder (a symbolic link, a pipe) is replaced as it stands and never opened, so nothing is written
// through it.
class InstallBatch {
public:
    // The most files prepared at once; each holds an open descriptor until commit.
    static constexpr std::size_t kMaxPrepared = 256;
    // From this many files on, a batch is flushed with one flush of the whole file system first.
    static constexpr std::size_t kWholeFileSystemFrom = 16;

    explicit InstallBatch(InstallTransaction* transaction = nullptr);
    // Files prepared and not committed are dropped: their targets stay as they are.
    ~InstallBatch();
    InstallBatch(const InstallBatch&) = delete;
    InstallBatch& operator=(const InstallBatch&) = delete;

    // Prepares staged to replace target. Throws FileInstallFailure, leaving the target as it is, when
    // staged is not a regular file, when the target lacks its owner's write bit (read-only), is immutable
    // or append-only, or lies in a folder that is, when a folder stands at the target, or when the file
    // system refuses.
    void add(const platform::Folder& source, const QByteArray& staged, const platform::Folder& destination,
             const QByteArray& target);
    [[nodiscard]] bool full() const;

    // Flushes every prepared file, then renames each into place in the order added, and lists each in
    // report as installed or as a problem; within a transaction that defers its moves, places each beside
    // its target instead (InstallTransaction::deferMoves) and lists only the problems. The batch is empty
    // afterwards.
    void commit(InstallReport& report);

    struct Shape;

private:
    struct Prepared;
    // The phases of commit: flush every file, journal the moves, put each flushed file in place.
    [[nodiscard]] static std::vector<bool> flushAll(const std::vector<Prepared>& prepared, InstallReport& report);
    [[nodiscard]] std::vector<QByteArray> journalMoves(const std::vector<Prepared>& prepared,
                                                       std::vector<bool>& flushed, InstallReport& report);
    void putInPlace(Prepared& file, const QByteArray& backup, InstallReport& report);
    // For a transaction that defers its moves: the flushed file is placed beside its target instead.
    static void placeBeside(Prepared& file, std::vector<PlacedFile>& placed, InstallReport& report);
    std::vector<Prepared> m_prepared;
    // A batch holds the files of one folder: its folders are opened once for all of them.
    OpenedFolders m_folders;
    // The file system of each target folder, asked once.
    std::map<const platform::Folder*, std::uint64_t> m_folderDevices;
    InstallTransaction* m_transaction;
    std::optional<platform::Owner> m_newOwner;
};

// Gives the open file fd (at path, for the failure text) the owner and group wanted, when it has
// others; when that is refused, drops its set-user-ID and set-group-ID bits instead, so that no program
// runs with rights that its owner never gave. mode is the permission bits it must have otherwise.
// Throws FileInstallFailure when the bits cannot be set.
void applyOwnerAndMode(const QByteArray& path, int fd, std::optional<platform::Owner> owner, platform::FileMode mode);
// The same for a file whose status the caller has just read.
void applyOwnerAndMode(const QString& path, int fd, platform::EntryInfo current, std::optional<platform::Owner> owner,
                       platform::FileMode mode);

// Installs one file as InstallBatch does (native paths, each in the folder that holds it); throws
// FileInstallFailure when it could not be installed.
void installFile(const QByteArray& staged, const QByteArray& target);

// Lets everyone who may read the regular file name below folder also run it, and always its owner, so
// that an installed program can be started. A symbolic link is not followed. False when nothing could be
// done.
bool makeExecutable(const platform::Folder& folder, const QByteArray& name);

} // namespace au
