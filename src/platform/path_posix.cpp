/*
 * Hands paths to the system's file calls and puts the answers into the platform types. A failed
 * call leaves its reason in errno, to be read before another call changes it; renamePath returns
 * it instead.
 */
#include "platform/path.h"
#include "platform/posix_native.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace au::platform {

EntryInfo entryAtPath(const QByteArray& path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        return {};
    }
    return posix::infoFromStat(st);
}

EntryInfo resolvedEntryAtPath(const QByteArray& path)
{
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        return {};
    }
    return posix::infoFromStat(st);
}

UniqueFd openPath(const QByteArray& path, OpenMode mode, FileMode permissions)
{
    // The permissions count only when the flags may create a file; otherwise open ignores them.
    return UniqueFd(::open(path.constData(), posix::nativeFlags(mode), static_cast<mode_t>(permissions.bits())));
}

bool makeFolderAtPath(const QByteArray& path, FileMode permissions)
{
    return ::mkdir(path.constData(), static_cast<mode_t>(permissions.bits())) == 0;
}

bool removeFileAtPath(const QByteArray& path)
{
    return ::unlink(path.constData()) == 0;
}

int renamePath(const QByteArray& from, const QByteArray& to)
{
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

bool scanFolderAtPath(const QByteArray& path, const std::function<bool(const char* name)>& visit)
{
    DIR* const dir = ::opendir(path.constData());
    if (dir == nullptr) {
        return false;
    }
    // Closes the folder however the scan ends, also when visit throws.
    const struct Closer {
        DIR* dir;
        ~Closer() { static_cast<void>(::closedir(dir)); }
    } closer{dir};
    // The name lives in the folder stream and the next readdir may overwrite it, so visit must
    // copy what it keeps.
    while (const dirent* entry = ::readdir(dir)) {
        if (!visit(entry->d_name)) {
            break;
        }
    }
    return true;
}

} // namespace au::platform
