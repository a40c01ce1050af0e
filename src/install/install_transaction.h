#pragma once

#include "platform/folder.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace au {

// A staged file placed beside its target under a temporary name in the same folder, waiting for the
// install's commit to move it in: names below the installation.
struct PlacedFile {
    QByteArray target;
    QByteArray placed;
    bool replaces = false;    // something stands at target, to be moved aside first
    std::uint64_t device = 0; // the file system of the target's folder
};

// One update installed as a whole: either every staged file is in place, or the installation is
// exactly what it was before, whatever stops the install and whenever.
//
// Each file that the install replaces is moved aside by a rename (never copied) into the hidden folder
// .autoupdate-install of the installation, and kept there until the whole update is in place. A
// journal in that folder lists every change before it is made, and reaches the disk before the renames
// it announces: a file moved aside, a new file, a folder created. The last line "commit" makes the
// update final. rollback() puts every replaced file back, removes every new file and every folder the
// install created, and gives a staged file that was moved into the installation back to its staging
// folder; finish() removes the kept files once the update has committed. When the process dies in
// between, recoverInterruptedInstall() reads the journal at the next start and does the one or the
// other, so that the next start always finds a whole release.
//
// Every path is relative to the installation folder and goes through its one handle (platform::Folder):
// the journal names nothing else, and an install never follows a link that a local user put into the
// tree. A journal that names anything but a path below the installation was not written here; it is
// refused, left as it is, and stops every install until somebody has looked at it.
class InstallTransaction {
public:
    enum class Entry { CreatedFolder, UsedFolder, Replaced, Added, Kept, Committed };
    struct Record {
        Entry entry;
        QByteArray path;   // the folder, or the installed file
        QByteArray backup; // Replaced and Kept: where the old file is kept
        QByteArray staged; // Replaced and Added: the staged file when it is itself moved into place
    };

    // Opens the transaction on the installation folder: the handle installation, or the folder at the
    // native path root. Throws FileWriteFailure naming the journal when it cannot be created, and when
    // an earlier install left a journal that recovery could not resolve: an install never starts on top
    // of a half-undone one.
    explicit InstallTransaction(const platform::Folder& installation);
    explicit InstallTransaction(const QByteArray& root);
    // A transaction that was neither committed nor rolled back is rolled back.
    ~InstallTransaction();
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;

    [[nodiscard]] const QByteArray& root() const { return m_folder->path(); }
    // The installation's handle, through which every change of the install goes.
    [[nodiscard]] const platform::Folder& folder() const { return *m_folder; }
    // The name below the installation of the native path, which must lie below it; empty otherwise.
    [[nodiscard]] QByteArray relativeOf(const QByteArray& path) const;
    // The owner and group of the installation folder, which new files and folders get.
    [[nodiscard]] platform::Owner rootOwner() const { return m_rootOwner; }

    // Makes sure folder (a name below the installation) exists, creating it and every missing folder
    // above it; a created folder is journalled first, gets the installation folder's owner and group, and
    // is removed again by a rollback. Throws FileInstallFailure naming the folder when it cannot be made.
    void ensureFolder(const QByteArray& folder);

    // Where the file target is kept while the update is not final, in the transaction's folder when
    // target lies on its file system, else beside target; a name below the installation.
    [[nodiscard]] QByteArray backupPathFor(const QByteArray& target, std::uint64_t targetDevice);

    // Appends records to the journal and, unless flush is false, flushes it to disk. Throws
    // FileInstallFailure when the journal cannot be written; nothing the records announce may then be
    // done. Folder records need no flush: after a power cut, all a lost one can leave behind is an
    // empty folder.
    void journal(const QList<Record>& records, bool flush = true);

    // Keeps the current content of the file name (below the installation, or a native path that lies
    // there), which is about to be rewritten in place of the transaction's install (the recorded versions
    // in the settings file): a rollback brings it back. Throws FileWriteFailure when it cannot be kept.
    void keep(const QByteArray& name);

    // Makes the update final: the journal's last line says so, on disk. Throws FileWriteFailure when it
    // cannot be written; the update is then rolled back by the caller or at the next start.
    void commit();
    // After commit: removes the kept old files and the journal. Problems leave the journal for the
    // next start, which finishes the work.
    void finish();
    // Before commit: undoes everything, in reverse order. True when the installation is wholly the
    // old release again; false leaves the journal for the next start to try again.
    bool rollback();

    // Defers the moves of the install: each file that an install batch would rename into place is instead
    // placed beside its target under a temporary name and listed in placed, for PreparedInstall to move in
    // later; nothing at a target changes meanwhile. The journal names the folders the placed files lie
    // in, so a rollback, and the recovery after a kill, removes them.
    void deferMoves(std::vector<PlacedFile>* placed) { m_placed = placed; }
    [[nodiscard]] std::vector<PlacedFile>* deferredMoves() const { return m_placed; }

    [[nodiscard]] bool committed() const { return m_committed; }
    [[nodiscard]] const QStringList& problems() const { return m_problems; }

private:
    void open();
    void writeJournal(const QByteArray& lines, bool flush = true);

    std::optional<platform::Folder> m_ownFolder;
    const platform::Folder* m_folder;
    platform::Owner m_rootOwner{};
    std::uint64_t m_device = 0;
    platform::UniqueFd m_journal;
    int m_nextBackup = 0;
    QList<Record> m_records;
    std::vector<PlacedFile>* m_placed = nullptr;
    bool m_committed = false;
    bool m_done = false;
    QStringList m_problems;
};

// What recoverInterruptedInstall found and did.
struct InstallRecovery {
    enum class Action {
        Nothing,  // no install was interrupted
        Finished, // an install had committed: its kept old files were removed
        Undone,   // an install had not committed: the installation is the old release again
        Failed,   // the journal could not be resolved; it stays for the next start
    };
    Action action = Action::Nothing;
    QStringList problems;
};

// Finishes or undoes an install that a crash or a kill interrupted, from the journal it left in the
// installation folder appDir (local path rules apply). Called first thing at every start, before
// anything reads or writes the installation. Never throws.
InstallRecovery recoverInterruptedInstall(const QString& appDir);
InstallRecovery recoverInterruptedInstall(const platform::Folder& installation);

// The name of the transaction's own folder below the installation, which an install never installs into.
inline constexpr const char* kInstallFolderName = ".autoupdate-install";

} // namespace au
