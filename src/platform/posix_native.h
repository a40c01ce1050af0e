#pragma once

// Private to src/platform's POSIX files: our types in the system's terms and back.

#include "platform/file_types.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace au::platform::posix {

// The open(2) flags of mode, with O_CLOEXEC, which every descriptor of ours has: a program that this
// process starts inherits none of them.
[[nodiscard]] inline int nativeFlags(OpenMode mode)
{
    int flags = O_CLOEXEC;
    if (has(mode, OpenMode::HandleOnly)) {
        flags |= O_PATH;
    } else if (has(mode, OpenMode::ReadWrite)) {
        flags |= O_RDWR;
    } else if (has(mode, OpenMode::Write)) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    const struct {
        OpenMode ours;
        int native;
    } kFlags[] = {
        {OpenMode::Create, O_CREAT},         {OpenMode::CreateNew, O_CREAT | O_EXCL},
        {OpenMode::Truncate, O_TRUNC},       {OpenMode::Append, O_APPEND},
        {OpenMode::NonBlocking, O_NONBLOCK}, {OpenMode::NoControllingTerminal, O_NOCTTY},
        {OpenMode::FolderOnly, O_DIRECTORY}, {OpenMode::NoFollow, O_NOFOLLOW},
    };
    for (const auto& flag : kFlags) {
        if (has(mode, flag.ours)) {
            flags |= flag.native;
        }
    }
    return flags;
}

[[nodiscard]] inline EntryInfo::Kind kindOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return EntryInfo::Kind::File;
    }
    if (S_ISDIR(mode)) {
        return EntryInfo::Kind::Folder;
    }
    return S_ISLNK(mode) ? EntryInfo::Kind::Link : EntryInfo::Kind::Other;
}

[[nodiscard]] inline EntryInfo infoFromStat(const struct stat& st)
{
    EntryInfo info;
    info.kind = kindOf(st.st_mode);
    info.mode = FileMode(static_cast<std::uint32_t>(st.st_mode));
    info.owner = UserId{st.st_uid};
    info.group = GroupId{st.st_gid};
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.links = st.st_nlink;
    info.size = st.st_size;
    info.modified = st.st_mtim.tv_sec;
    return info;
}

} // namespace au::platform::posix
