#pragma once

#include "platform/folder.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace au::platform {

// A user and a group of the system.
using Identity = Owner;

// The identity that this process acts with (its effective user and group).
[[nodiscard]] Identity currentIdentity();
[[nodiscard]] bool runningAsRoot();

// Takes on the identity of user for the rest of the process, irrevocably: the user's primary group and
// every group that the system lists it in, as real, effective and saved IDs. A user that the system does
// not know gets group fallbackGroup and no other group. Throws Failure naming the step that was refused;
// the process must then stop, since it may hold some of the new identity and not all.
void becomeUser(UserId user, GroupId fallbackGroup);

// A user or a group other than root that a POSIX ACL lets write.
struct AclWriter {
    enum class Kind { User, Group, Everybody };
    Kind kind;
    std::uint32_t id;
};

// The writers that a POSIX ACL names, in the form the kernel keeps it in its extended attribute
// (system.posix_acl_access or system.posix_acl_default): named users and named groups other than root
// whose entry allows writing and whose write the mask entry lets through, the owning group when it is
// not root's and may write, and everybody when the entry for others allows writing. Nothing when the
// value cannot be read as an ACL (the caller must then not take the entry for safe).
[[nodiscard]] std::optional<QList<AclWriter>> posixAclWriters(QByteArrayView value, GroupId owningGroup);

// One entry below a folder that a user other than root could change, with why.
struct WritableEntry {
    QString path;
    Message why;
};

// Every entry of the tree below folder (the folder itself included) that a user other than root may
// write: one owned by another user, or writable by its group (unless that is root's group) or by
// everybody, or by a user or group that its ACL names (a folder's default ACL too, which what is made
// in it inherits). Links are reported as they stand and never followed; the walk does not leave the file
// system of folder.
[[nodiscard]] QList<WritableEntry> writableByOthers(const Folder& folder);

// Why a user other than root may write the entry at name below folder, as writableByOthers judges each
// entry; nothing when only root may. The entry is reached beneath folder without following links.
[[nodiscard]] std::optional<WritableEntry> writableByOthers(const Folder& folder, const QByteArray& name);

// Every folder above path (its real path, links resolved), up to "/", that a user other than root may
// change, as writableByOthers judges them: whoever can rename entries there could move the folder at
// path away and put one of their own in its place. A folder of root's with the sticky bit (such as /tmp)
// is safe: others can add entries there but not rename or remove root's.
[[nodiscard]] QList<WritableEntry> writableParents(const QByteArray& path);

// Every part of the way to the program file at path (its real path) that a user other than root could
// change: the file itself, its folder and every folder above it up to "/". The program's own folder
// must be root's alone even with the sticky bit: whoever may add a file there (a qt.conf, a plugin)
// has the program read it; the folders above it are judged as writableParents judges them.
[[nodiscard]] QList<WritableEntry> writableProgramPath(const QByteArray& path);

} // namespace au::platform
