#pragma once

#include "common/error.h"
#include "platform/file_types.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace au::platform {

// A path that could not be used, with the reason; the text names the path. A refusal of ours (a link,
// a path that leads out) carries E-PATH, a failed system call E-DISK.
class PathFailure : public FileWriteFailure {
public:
    PathFailure(const QString& path, const Message& reason, int error = 0);
    // A reason from outside (the system's text), the same in every language.
    PathFailure(const QString& path, const QString& reason, int error = 0)
        : PathFailure(path, Message::plain(reason), error)
    {
    }
    // For a failure type of a layer above that words its text its own way.
    PathFailure(ReasonCode code, const Message& text, const QString& path, const Message& reason, int error);

    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] const Message& reason() const { return m_reason; }
    // The system's error number, 0 when the refusal is ours (a link, a path that leads out).
    [[nodiscard]] int error() const { return m_error; }

private:
    QString m_path;
    Message m_reason;
    int m_error;
};

struct FolderEntry {
    QByteArray name;
    EntryInfo::Kind kind;
};

// An opened folder that every operation below it goes through. Names given to it are relative paths
// ("Update/nowlog/1.ini"; "" is the folder itself) and are resolved beneath the folder without following
// any link: a link, an absolute path or a ".." part is refused with a PathFailure that names it,
// whatever a local user put into the tree. The folder itself stays the one that was opened, even when
// its path is renamed or replaced meanwhile.
//
// Resolution uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, and a walk
// of openat calls with O_NOFOLLOW, one part at a time, elsewhere.
class Folder {
public:
    // Opens the folder at path as it stands (the path up to it is the caller's choice); a link at path
    // itself is refused.
    static Folder open(const QByteArray& path);

    Folder(Folder&&) noexcept = default;
    Folder& operator=(Folder&&) noexcept = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() = default;

    // The folder's path as it was opened, and a name below it, for texts only.
    [[nodiscard]] const QByteArray& path() const { return m_path; }
    [[nodiscard]] QByteArray pathOf(const QByteArray& name) const;
    [[nodiscard]] QString textOf(const QByteArray& name) const;

    // Whether name is a relative path that stays beneath any folder: not empty, no leading "/", no
    // "." or ".." part, no empty part.
    [[nodiscard]] static bool isBeneath(const QByteArray& name);

    // A sub-folder, opened as a Folder of its own.
    [[nodiscard]] Folder folder(const QByteArray& name) const;
    // Opens the file at name as mode says (never following a link, never inherited by a program that
    // this process starts); permissions for a file it creates, less the process's creation mask.
    [[nodiscard]] UniqueFd openFile(const QByteArray& name, OpenMode mode, FileMode permissions = FileMode(0666)) const;
    // What stands at name; Missing when nothing does (nor its folder). A link on the way is refused.
    [[nodiscard]] EntryInfo entry(const QByteArray& name) const;
    // The entries of the sub-folder name ("" for this folder), "." and ".." left out, in scan order.
    [[nodiscard]] QList<FolderEntry> entries(const QByteArray& name = {}) const;

    // Creates the folder name; false when something already stands there.
    [[nodiscard]] bool makeFolder(const QByteArray& name, FileMode permissions = FileMode(0777)) const;
    // Renames from to to (both below this folder); an entry at to is replaced as rename(2) does.
    void rename(const QByteArray& from, const QByteArray& to) const;
    // Renames from, below this folder, to to below other (another handle on the same file system).
    void rename(const QByteArray& from, const Folder& other, const QByteArray& to) const;
    // Gives the file at from a second name to.
    void link(const QByteArray& from, const QByteArray& to) const;
    // Gives the file at from (below this folder) a second, new name beginning with prefix in the
    // sub-folder folderName of other, which must lie on the same file system; returns that name below
    // other. Throws PathFailure with the system's error (EXDEV, EPERM where the file system or the
    // system's rules refuse a second name).
    [[nodiscard]] QByteArray linkTemporary(const QByteArray& from, const Folder& other, const QByteArray& folderName,
                                           const QByteArray& prefix) const;
    // Removes the entry name (a link as a link); false when nothing stood there.
    [[nodiscard]] bool remove(const QByteArray& name) const;
    // Removes the empty folder name; false when it is missing or not empty.
    [[nodiscard]] bool removeFolder(const QByteArray& name) const;
    // Gives the entry name (a link itself, never its target) owner and group.
    void changeOwner(const QByteArray& name, Owner owner) const;
    // Creates a new file with a unique name beginning with prefix in the sub-folder folderName; returns
    // its name below this folder and the open file.
    [[nodiscard]] std::pair<QByteArray, UniqueFd> createTemporary(const QByteArray& folderName,
                                                                  const QByteArray& prefix,
                                                                  FileMode permissions = FileMode(0600)) const;
    // Flushes the sub-folder name's entries to disk; problems are not reported.
    void sync(const QByteArray& name = {}) const;

    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] EntryInfo info() const;

private:
    Folder(UniqueFd fd, QByteArray path);
    // The folder that holds a name's last part: this folder itself for a name of one part, otherwise
    // opened beneath it and owned here.
    class Parent {
    public:
        explicit Parent(int borrowed)
            : m_fd(borrowed)
        {
        }
        explicit Parent(UniqueFd owned)
            : m_owned(std::move(owned))
            , m_fd(m_owned.get())
        {
        }
        [[nodiscard]] int get() const { return m_fd; }

    private:
        UniqueFd m_owned;
        int m_fd;
    };

    // The folder that holds name's last part, opened beneath, and that last part.
    [[nodiscard]] std::pair<Parent, QByteArray> parentOf(const QByteArray& name) const;

    UniqueFd m_fd;
    QByteArray m_path;
};

// Whether names are resolved with openat2 where the kernel has it (the default) or always by the walk;
// the walk is what older kernels get, and its tests choose it here.
void setUseOpenat2(bool use);

// What stands at the open descriptor fd; Missing, with errno set, when the system cannot say.
[[nodiscard]] EntryInfo infoOf(int fd);

// Whether the file or folder open at fd carries the immutable or the append-only attribute (chattr +i,
// +a): nobody, root included, may then rename, replace or remove it, or, for a folder, an entry in it.
// False where the file system keeps no such attributes.
[[nodiscard]] bool changeForbidden(int fd) noexcept;

// The bytes that an unprivileged writer may still put on the file system that holds fd; nothing when
// the system cannot say.
[[nodiscard]] std::optional<std::int64_t> freeBytesOf(int fd) noexcept;

// Gives the file open at fd the permission bits mode; 0, or the system's error number.
[[nodiscard]] int setModeOf(int fd, FileMode mode);
// Gives the file open at fd owner and group; 0, or the system's error number (EPERM: only a privileged
// process may give a file away).
[[nodiscard]] int setOwnerOf(int fd, Owner owner);

} // namespace au::platform
