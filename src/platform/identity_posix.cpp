#include "platform/identity.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <vector>

namespace au::platform {

Identity currentIdentity()
{
    return {::geteuid(), ::getegid()};
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

void becomeUser(uid_t user, gid_t fallbackGroup)
{
    const auto refused = [user](const char* step) {
        const Message why = errnoMessage(errno);
        throw Failure(reason::kRoot, AU_TR("identity", "Cannot take on the identity of user %1 (%2): %3")
                                         .arg(user)
                                         .arg(QLatin1String(step))
                                         .arg(why));
    };
    gid_t group = fallbackGroup;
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

namespace {

void checkEntry(const QString& path, const EntryInfo& info, QList<WritableEntry>& found)
{
    if (info.owner != 0) {
        found.append({path, AU_TR("identity", "owned by user %1").arg(info.owner)});
    } else if ((info.mode & S_IWOTH) != 0 && info.kind != EntryInfo::Kind::Link) {
        found.append({path, AU_TR("identity", "writable by every user")});
    } else if ((info.mode & S_IWGRP) != 0 && info.group != 0 && info.kind != EntryInfo::Kind::Link) {
        found.append({path, AU_TR("identity", "writable by group %1").arg(info.group)});
    }
}

void walk(const Folder& root, const QByteArray& name, dev_t device, QList<WritableEntry>& found)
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
        checkEntry(root.textOf(child), info, found);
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
    checkEntry(QFile::decodeName(folder.path()), top, found);
    walk(folder, {}, top.device, found);
    return found;
}

QList<WritableEntry> writableParents(const QByteArray& path)
{
    QList<WritableEntry> found;
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.constData(), nullptr), &std::free);
    if (!real) {
        found.append({QFile::decodeName(path), AU_TR("identity", "cannot be resolved: %1").arg(errnoMessage(errno))});
        return found;
    }
    QByteArray folder(real.get());
    while (folder != "/") {
        const qsizetype cut = folder.lastIndexOf('/');
        folder.truncate(cut > 0 ? cut : 1);
        struct stat st {};
        if (::lstat(folder.constData(), &st) != 0) {
            found.append({QFile::decodeName(folder), AU_TR("identity", "cannot be read: %1").arg(errnoMessage(errno))});
            continue;
        }
        if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) {
            continue;
        }
        EntryInfo info;
        info.kind = EntryInfo::Kind::Folder;
        info.mode = st.st_mode & 07777;
        info.owner = st.st_uid;
        info.group = st.st_gid;
        checkEntry(QFile::decodeName(folder), info, found);
    }
    return found;
}

} // namespace au::platform
