#include "platform/identity.h"
#include "platform/posix_native.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <linux/posix_acl_xattr.h>
#include <memory>
#include <pwd.h>
#include <vector>

namespace au::platform {

Identity currentIdentity()
{
    return {UserId{::geteuid()}, GroupId{::getegid()}};
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

void becomeUser(UserId userId, GroupId fallbackGroup)
{
    const uid_t user = userId.value;
    const auto refused = [user](const char* step) {
        const Message why = errnoMessage(errno);
        throw Failure(reason::kRoot, AU_TR("identity", "Cannot take on the identity of user %1 (%2): %3")
                                         .arg(user)
                                         .arg(QLatin1String(step))
                                         .arg(why));
    };
    gid_t group = fallbackGroup.value;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int lookup = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // Groups go first: once the user is given up, no group can be changed any more.
    if (lookup == 0 && found != nullptr) {
        group = found->pw_gid;
        if (::initgroups(found->pw_name, group) != 0) {
            refused("initgroups");
        }
    } else if (::setgroups(1, &group) != 0) {
        refused("setgroups");
    }
    if (::setresgid(group, group, group) != 0) {
        refused("setresgid");
    }
    if (::setresuid(user, user, user) != 0) {
        refused("setresuid");
    }
    // Root must be gone for good: a way back would undo all of this.
    if (::geteuid() != user || ::getuid() != user || ::getegid() != group || (user != 0 && ::setresuid(0, 0, 0) == 0)) {
        errno = EPERM;
        refused("check");
    }
}

std::optional<QList<AclWriter>> posixAclWriters(QByteArrayView value, GroupId owningGroup)
{
    // The tags and the write bit of the kernel's ACL entries (acl(5); linux/posix_acl_xattr.h).
    constexpr std::uint16_t kUserObject = 0x01;
    constexpr std::uint16_t kUser = 0x02;
    constexpr std::uint16_t kGroupObject = 0x04;
    constexpr std::uint16_t kGroup = 0x08;
    constexpr std::uint16_t kMask = 0x10;
    constexpr std::uint16_t kOther = 0x20;
    constexpr std::uint16_t kWrite = 0x02;
    constexpr qsizetype kHeader = 4;
    constexpr qsizetype kEntry = 8;
    const auto little = [&value](qsizetype at, int bytes) {
        std::uint32_t number = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            number = (number << 8U) | static_cast<unsigned char>(value[at + i]);
        }
        return number;
    };
    if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || little(0, 4) != POSIX_ACL_XATTR_VERSION) {
        return std::nullopt;
    }
    bool maskWrites = true;
    for (qsizetype at = kHeader; at < value.size(); at += kEntry) {
        if (little(at, 2) == kMask) {
            maskWrites = (little(at + 2, 2) & kWrite) != 0;
        }
    }
    QList<AclWriter> writers;
    for (qsizetype at = kHeader; at < value.size(); at += kEntry) {
        const std::uint32_t tag = little(at, 2);
        const bool writes = (little(at + 2, 2) & kWrite) != 0;
        const std::uint32_t id = little(at + 4, 4);
        if (!writes || tag == kUserObject) {
            continue;
        }
        if (tag == kUser && id != 0 && maskWrites) {
            writers.append({AclWriter::Kind::User, id});
        } else if (tag == kGroup && id != 0 && maskWrites) {
            writers.append({AclWriter::Kind::Group, id});
        } else if (tag == kGroupObject && !owningGroup.isRoot() && maskWrites) {
            writers.append({AclWriter::Kind::Group, owningGroup.value});
        } else if (tag == kOther) {
            writers.append({AclWriter::Kind::Everybody, 0});
        }
    }
    return writers;
}

namespace {

// The extended attribute name of the entry at path, which the system call reaches by following a
// link at its end or not; nothing with error set when it cannot be read.
std::optional<QByteArray> attribute(const QByteArray& path, const char* name, bool follow, int& error)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size =
            follow ? ::getxattr(path.constData(), name, nullptr, 0) : ::lgetxattr(path.constData(), name, nullptr, 0);
        if (size < 0) {
            error = errno;
            return std::nullopt;
        }
        QByteArray value(size, Qt::Uninitialized);
        const ssize_t got = follow ? ::getxattr(path.constData(), name, value.data(), value.size())
                                   : ::lgetxattr(path.constData(), name, value.data(), value.size());
        if (got >= 0) {
            value.truncate(got);
            return value;
        }
        if (errno != ERANGE) { // ERANGE: it grew in between; ask again
            error = errno;
            return std::nullopt;
        }
    }
    error = ERANGE;
    return std::nullopt;
}

// Why a user other than root may write the entry at path through its ACLs: its access ACL, and for a
// folder its default ACL, which everything made in it inherits. Empty when neither lets anybody else
// write; an ACL that cannot be read is a reason too. path is one the system call takes as it stands.
QList<Message> aclReasons(const QByteArray& path, const EntryInfo& info, bool follow)
{
    QList<Message> why;
    if (info.kind != EntryInfo::Kind::File && info.kind != EntryInfo::Kind::Folder) {
        return why;
    }
    for (const bool inherited : {false, true}) {
        if (inherited && info.kind != EntryInfo::Kind::Folder) {
            continue;
        }
        int error = 0;
        const std::optional<QByteArray> value =
            attribute(path, inherited ? "system.posix_acl_default" : "system.posix_acl_access", follow, error);
        if (!value && (error == ENODATA || error == ENOTSUP)) {
            continue;
        }
        const std::optional<QList<AclWriter>> writers =
            value ? posixAclWriters(*value, info.group) : std::optional<QList<AclWriter>>();
        if (!writers) {
            why.append(AU_TR("identity", "its ACL cannot be read: %1")
                           .arg(value ? Message::plain(QStringLiteral("not an ACL")) : errnoMessage(error)));
            continue;
        }
        for (const AclWriter& writer : *writers) {
            Message whom = writer.kind == AclWriter::Kind::User    ? AU_TR("identity", "user %1").arg(writer.id)
                           : writer.kind == AclWriter::Kind::Group ? AU_TR("identity", "group %1").arg(writer.id)
                                                                   : AU_TR("identity", "every user");
            why.append(inherited ? AU_TR("identity", "its default ACL lets %1 write what is made in it").arg(whom)
                                 : AU_TR("identity", "writable by %1 through its ACL").arg(whom));
        }
    }
    return why;
}

// The ACLs of the entry at name below root, reached through a descriptor of the entry itself, so that
// nothing on the way is followed.
QList<Message> aclReasonsBelow(const Folder& root, const QByteArray& name, const EntryInfo& info)
{
    if (info.kind != EntryInfo::Kind::File && info.kind != EntryInfo::Kind::Folder) {
        return {};
    }
    try {
        const UniqueFd entry = name.isEmpty() ? UniqueFd() : root.openFile(name, OpenMode::HandleOnly);
        const int fd = name.isEmpty() ? root.fd() : entry.get();
        return aclReasons("/proc/self/fd/" + QByteArray::number(fd), info, true);
    } catch (const PathFailure& failure) {
        return {AU_TR("identity", "its ACL cannot be read: %1").arg(failure.reason())};
    }
}

void checkEntry(const QString& path, const EntryInfo& info, const QList<Message>& acl, QList<WritableEntry>& found)
{
    if (!info.owner.isRoot()) {
        found.append({path, AU_TR("identity", "owned by user %1").arg(info.owner.value)});
    } else if (info.mode.hasAny(FileMode::kOthersWrite) && info.kind != EntryInfo::Kind::Link) {
        found.append({path, AU_TR("identity", "writable by every user")});
    } else if (info.mode.hasAny(FileMode::kGroupWrite) && !info.group.isRoot() && info.kind != EntryInfo::Kind::Link) {
        found.append({path, AU_TR("identity", "writable by group %1").arg(info.group.value)});
    } else if (!acl.isEmpty()) {
        found.append({path, acl.first()});
    }
}

void walk(const Folder& root, const QByteArray& name, std::uint64_t device, QList<WritableEntry>& found)
{
    QList<FolderEntry> entries;
    try {
        entries = root.entries(name);
    } catch (const PathFailure& failure) {
        found.append({failure.path(), AU_TR("identity", "cannot be read: %1").arg(failure.reason())});
        return;
    }
    for (const FolderEntry& entry : entries) {
        const QByteArray child = name.isEmpty() ? entry.name : name + '/' + entry.name;
        const EntryInfo info = root.entry(child);
        checkEntry(root.textOf(child), info, aclReasonsBelow(root, child, info), found);
        if (info.kind == EntryInfo::Kind::Folder && info.device == device) {
            walk(root, child, device, found);
        }
    }
}

} // namespace

QList<WritableEntry> writableByOthers(const Folder& folder)
{
    QList<WritableEntry> found;
    const EntryInfo top = folder.info();
    checkEntry(QFile::decodeName(folder.path()), top, aclReasonsBelow(folder, {}, top), found);
    walk(folder, {}, top.device, found);
    return found;
}

std::optional<WritableEntry> writableByOthers(const Folder& folder, const QByteArray& name)
{
    QList<WritableEntry> found;
    const EntryInfo info = folder.entry(name);
    checkEntry(folder.textOf(name), info, aclReasonsBelow(folder, name, info), found);
    return found.isEmpty() ? std::nullopt : std::optional(found.front());
}

namespace {

// What stands at path as lstat(2) sees it.
std::optional<EntryInfo> entryAt(const QByteArray& path, QList<WritableEntry>& found)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        found.append({QFile::decodeName(path), AU_TR("identity", "cannot be read: %1").arg(errnoMessage(errno))});
        return std::nullopt;
    }
    return posix::infoFromStat(st);
}

// The real path of path, or nothing with the reason in found.
std::optional<QByteArray> realPath(const QByteArray& path, QList<WritableEntry>& found)
{
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.constData(), nullptr), &std::free);
    if (!real) {
        found.append({QFile::decodeName(path), AU_TR("identity", "cannot be resolved: %1").arg(errnoMessage(errno))});
        return std::nullopt;
    }
    return QByteArray(real.get());
}

// Each folder above the real path real, up to "/"; the first one (the nearest) is judged strictly when
// strictFirst is set, the sticky bit making none of the others unsafe.
void checkFoldersAbove(QByteArray folder, bool strictFirst, QList<WritableEntry>& found)
{
    bool strict = strictFirst;
    while (folder != "/") {
        const qsizetype cut = folder.lastIndexOf('/');
        folder.truncate(cut > 0 ? cut : 1);
        const std::optional<EntryInfo> info = entryAt(folder, found);
        if (info && (strict || !info->owner.isRoot() || !info->mode.hasAny(FileMode::kSticky))) {
            checkEntry(QFile::decodeName(folder), *info, aclReasons(folder, *info, false), found);
        }
        strict = false;
    }
}

} // namespace

QList<WritableEntry> writableParents(const QByteArray& path)
{
    QList<WritableEntry> found;
    if (const std::optional<QByteArray> real = realPath(path, found)) {
        checkFoldersAbove(*real, false, found);
    }
    return found;
}

QList<WritableEntry> writableProgramPath(const QByteArray& path)
{
    QList<WritableEntry> found;
    const std::optional<QByteArray> real = realPath(path, found);
    if (!real) {
        return found;
    }
    if (const std::optional<EntryInfo> info = entryAt(*real, found)) {
        checkEntry(QFile::decodeName(*real), *info, aclReasons(*real, *info, false), found);
    }
    checkFoldersAbove(*real, true, found);
    return found;
}

} // namespace au::platform
