/*
 * Carries out file operations below an opened folder so that no symbolic link is followed on the
 * way to a name. Whole names are opened by openBeneath, which asks openat2 first and falls back on
 * a walk of openat calls; operations that act on an entry instead get the handle of its holding
 * folder and the bare last part from parentOf, then make one *at call with the two. Failures
 * travel as errno up to failWithErrno, which throws them as PathFailure, while a few expected ones
 * become a false or Missing result. The process-wide flag g_openat2Missing is the one state that
 * all folders share.
 */
#include "platform/folder.h"
#include "platform/posix_native.h"

#include <QFile>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <optional>

namespace au::platform {

using posix::infoFromStat;
using posix::kindOf;

// The error number picks the code: 0 means that the refusal was decided here and gives kPath,
// while an errno value such as ENOENT gives kDisk.
PathFailure::PathFailure(const QString& path, const Message& reason, int error)
    : FileWriteFailure(error == 0 ? reason::kPath : reason::kDisk,
                       Message::plain(QStringLiteral("%1: %2")).arg(path).arg(reason))
    , m_path(path)
    , m_reason(reason)
    , m_error(error)
{
}

// The code comes from the caller as it is and is not derived from error, unlike in the constructor
// above.
PathFailure::PathFailure(ReasonCode code, const Message& text, const QString& path, const Message& reason, int error)
    : FileWriteFailure(code, text)
    , m_path(path)
    , m_reason(reason)
    , m_error(error)
{
}

namespace {

[[noreturn]] void failWithErrno(const QString& path)
{
    // Copied first, since building the message and the exception may change errno.
    const int error = errno;
    throw PathFailure(path, errnoMessage(error), error);
}

// Kernels before 5.6, and sandboxes that filter the call, lack openat2; the walk below does the same
// with one openat per part.
std::atomic<bool> g_openat2Missing{false};

// A slash at the end would make the kernel follow a link in the last place in spite of O_NOFOLLOW,
// so "/srv/a//" becomes "/srv/a". The root "/" keeps its one slash.
QByteArray withoutTrailingSlashes(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/')) {
        path.chop(1);
    }
    return path;
}

} // namespace

// Passing true also clears what openBeneath has learned about the kernel, so the next open tries
// openat2 again. Relaxed order is enough, because the flag guards no other data: a thread that
// sees the old value merely resolves one more name the other way.
void setUseOpenat2(bool use)
{
    g_openat2Missing.store(!use, std::memory_order_relaxed);
}

Folder::Folder(UniqueFd fd, QByteArray path)
    : m_fd(std::move(fd))
    , m_path(std::move(path))
{
}

Folder Folder::open(const QByteArray& path)
{
    const QByteArray native = withoutTrailingSlashes(path);
    UniqueFd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        struct stat st {};
        // With O_DIRECTORY and O_NOFOLLOW together a link may be reported as ENOTDIR instead of
        // ELOOP. A plain file gives ENOTDIR too, so lstat tells the two apart.
        if (errno == ELOOP || (errno == ENOTDIR && ::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))) {
            throw PathFailure(QFile::decodeName(native),
                              AU_TR("files", "a symbolic link stands where a folder was expected; links are never "
                                             "followed"));
        }
        failWithErrno(QFile::decodeName(native));
    }
    return {std::move(fd), native};
}

QByteArray Folder::pathOf(const QByteArray& name) const
{
    if (name.isEmpty()) {
        return m_path;
    }
    // Only the root folder's path ends in a slash: "etc" below "/" gives "/etc", and below "/srv"
    // it gives "/srv/etc".
    return m_path.endsWith('/') ? QByteArray(m_path + name) : QByteArray(m_path + '/' + name);
}

QString Folder::textOf(const QByteArray& name) const
{
    return QFile::decodeName(pathOf(name));
}

bool Folder::isBeneath(const QByteArray& name)
{
    if (name.isEmpty() || name.startsWith('/')) {
        return false;
    }
    // The check is on the text alone, so "a/../b" is refused although it would stay beneath.
    // Splitting "a//b" or "a/" yields an empty part, which is refused as well.
    for (const QByteArray& part : name.split('/')) {
        if (part.isEmpty() || part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

namespace {

// The first part of name, counted from the folder, that is a symbolic link; empty when none is.
QByteArray firstLinkOf(int root, const QByteArray& name)
{
    // For "a/b/c" the loop looks at "a", "a/b" and "a/b/c" in turn. The order matters: fstatat
    // leaves only the last part unfollowed, and by then every part before it has been found to be
    // no link.
    qsizetype end = 0;
    while (end >= 0) {
        end = name.indexOf('/', end + 1);
        const QByteArray prefix = end < 0 ? name : name.left(end);
        struct stat st {};
        if (::fstatat(root, prefix.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            return prefix;
        }
    }
    return {};
}

int openWithOpenat2(int root, const QByteArray& name, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // RESOLVE_BENEATH refuses with EXDEV whatever would leave root, and RESOLVE_NO_SYMLINKS
    // refuses with ELOOP a link in any part, where O_NOFOLLOW looks at the last part only.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root, name.constData(), &how, sizeof(how));
        if (fd >= 0 || errno != EINTR) {
            return static_cast<int>(fd);
        }
    }
}

// For "a/b/c" this opens "a" in root, "b" in "a", and then "c" in "b" with the caller's flags. The
// folders between are O_PATH handles, which need no read permission on them. A name of one part,
// "." included, skips the loop.
int openByWalk(int root, const QByteArray& name, int flags, mode_t mode)
{
    const QList<QByteArray> parts = name.split('/');
    UniqueFd current;
    int at = root;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(at, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            struct stat st {};
            if (errno == ENOTDIR && ::fstatat(at, parts[i].constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                // Reported as openat2 would report it, so that the caller sees a link as ELOOP
                // whichever way the name was resolved.
                errno = ELOOP;
            }
            return -1;
        }
        // The assignment closes the handle of the folder before, which is no longer needed once
        // next has been opened through it; at must then be taken from current, the new owner.
        current = std::move(next);
        at = current.get();
    }
    return ::openat(at, parts.back().constData(), flags, mode);
}

} // namespace

namespace {

UniqueFd openBeneath(int root, const QByteArray& rootPath, const QByteArray& name, int flags, mode_t mode)
{
    const auto text = [&rootPath](const QByteArray& relative) {
        return QFile::decodeName(relative.isEmpty() ? rootPath : QByteArray(rootPath + '/' + relative));
    };
    // O_NOFOLLOW covers the last part in the walk, which checks only the parts before it by
    // itself.
    flags |= O_CLOEXEC | O_NOFOLLOW;
    // The system calls refuse an empty path, so the folder itself is opened as ".". The check
    // below uses name and not relative, because isBeneath refuses ".".
    const QByteArray relative = name.isEmpty() ? QByteArrayLiteral(".") : name;
    if (!name.isEmpty() && !Folder::isBeneath(name)) {
        throw PathFailure(text(name),
                          AU_TR("files", "the path leads out of the folder %1; only names below it are used")
                              .arg(QFile::decodeName(rootPath)));
    }
    int fd = -1;
    if (!g_openat2Missing.load(std::memory_order_relaxed)) {
        fd = openWithOpenat2(root, relative, flags, mode);
        // ENOSYS comes from a kernel without the call, EPERM from a filter. The flag is read again
        // just below, so this same open is repeated by the walk, and later ones go straight to it.
        if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
            g_openat2Missing.store(true, std::memory_order_relaxed);
        }
    }
    if (g_openat2Missing.load(std::memory_order_relaxed)) {
        fd = openByWalk(root, relative, flags, mode);
    }
    if (fd >= 0) {
        return UniqueFd(fd);
    }
    const int error = errno;
    // These are the errors that a link can cause, but other things cause them too. The link is
    // therefore looked for, and only when one is found does the failure name it and count as a
    // refusal with error 0.
    if (error == ELOOP || error == EXDEV || error == ENOTDIR) {
        const QByteArray link = firstLinkOf(root, relative);
        if (!link.isEmpty()) {
            throw PathFailure(text(link), AU_TR("files", "a symbolic link stands where a file or folder was "
                                                         "expected; links are never followed"));
        }
    }
    // The search for a link makes system calls of its own, so the error of the open is put back
    // for failWithErrno.
    errno = error;
    failWithErrno(text(name));
}

} // namespace

// The *at calls leave only the last part of a path unfollowed, so they are never given a longer
// one: the parts before it are resolved here. A borrowed Parent is valid only as long as this
// Folder is.
std::pair<Folder::Parent, QByteArray> Folder::parentOf(const QByteArray& name) const
{
    // openBeneath throws for such a name, so the code below sees valid ones only. An empty name
    // would pass there as the folder itself and is replaced by "..", which is refused.
    if (!isBeneath(name)) {
        static_cast<void>(openBeneath(m_fd.get(), m_path, name.isEmpty() ? QByteArrayLiteral("..") : name, O_PATH, 0));
    }
    const qsizetype slash = name.lastIndexOf('/');
    if (slash < 0) {
        // A name of one part lies in this folder: no path to resolve, and no handle to open for it,
        // which saves a pair of system calls on every file that a staging folder's handle deals with.
        return {Parent(m_fd.get()), name};
    }
    // "a/b/c" gives a handle on "a/b" and the last part "c".
    return {Parent(openBeneath(m_fd.get(), m_path, name.left(slash), O_PATH | O_DIRECTORY, 0)), name.mid(slash + 1)};
}

Folder Folder::folder(const QByteArray& name) const
{
    // Opened for reading and not with O_PATH, so that fd() also serves calls that refuse an O_PATH
    // handle, such as the ioctl in changeForbidden.
    return {openBeneath(m_fd.get(), m_path, name, O_RDONLY | O_DIRECTORY, 0), pathOf(name)};
}

UniqueFd Folder::openFile(const QByteArray& name, OpenMode mode, FileMode permissions) const
{
    return openBeneath(m_fd.get(), m_path, name, posix::nativeFlags(mode), static_cast<mode_t>(permissions.bits()));
}

EntryInfo infoOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return {};
    }
    return infoFromStat(st);
}

int setModeOf(int fd, FileMode mode)
{
    return ::fchmod(fd, static_cast<mode_t>(mode.bits())) == 0 ? 0 : errno;
}

// An id of 0xFFFFFFFF is the system's -1, which leaves that side of the ownership as it is.
int setOwnerOf(int fd, Owner owner)
{
    return ::fchown(fd, owner.user.value, owner.group.value) == 0 ? 0 : errno;
}

EntryInfo Folder::info() const
{
    return infoOf(m_fd.get());
}

EntryInfo Folder::entry(const QByteArray& name) const
{
    if (name.isEmpty()) {
        return info();
    }
    std::optional<std::pair<Parent, QByteArray>> parent;
    try {
        parent.emplace(parentOf(name));
    } catch (const PathFailure& failure) {
        // When "a" is missing, "a/b" is missing too. A link on the way has error 0 and is thrown
        // on.
        if (failure.error() == ENOENT) {
            return {};
        }
        throw;
    }
    const auto& [folder, last] = *parent;
    struct stat st {};
    if (::fstatat(folder.get(), last.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        failWithErrno(textOf(name));
    }
    return infoFromStat(st);
}

QList<FolderEntry> Folder::entries(const QByteArray& name) const
{
    // A handle of its own, even for this folder itself, so that reading starts at the first entry
    // and does not move the position of m_fd.
    UniqueFd fd = openBeneath(m_fd.get(), m_path, name, O_RDONLY | O_DIRECTORY, 0);
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        failWithErrno(textOf(name));
    }
    // Released only after fdopendir has succeeded; until then fd closes the handle when the
    // failure is thrown.
    const int dirFd = fd.release(); // the stream owns it now
    QList<FolderEntry> result;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray entryName(entry->d_name);
        if (entryName == "." || entryName == "..") {
            continue;
        }
        EntryInfo::Kind kind = EntryInfo::Kind::Other;
        switch (entry->d_type) {
        case DT_REG:
            kind = EntryInfo::Kind::File;
            break;
        case DT_DIR:
            kind = EntryInfo::Kind::Folder;
            break;
        case DT_LNK:
            kind = EntryInfo::Kind::Link;
            break;
        // Some file systems do not fill in the type, so the entry is asked for its own. One that
        // has gone meanwhile stays Other.
        case DT_UNKNOWN: {
            struct stat st {};
            if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                kind = kindOf(st.st_mode);
            }
            break;
        }
        default:
            break;
        }
        result.append({entryName, kind});
    }
    return result;
}

bool Folder::makeFolder(const QByteArray& name, FileMode permissions) const
{
    const auto [parent, last] = parentOf(name);
    if (::mkdirat(parent.get(), last.constData(), static_cast<mode_t>(permissions.bits())) == 0) {
        return true;
    }
    // Anything at the name gives EEXIST, a file or a link as well, so false does not tell that a
    // folder is there.
    if (errno == EEXIST) {
        return false;
    }
    failWithErrno(textOf(name));
}

void Folder::rename(const QByteArray& from, const QByteArray& to) const
{
    rename(from, *this, to);
}

// Both parents stay open until renameat is done. A link at from is moved as a link. A failed
// rename names the target in its text, even when the source is what was missing.
void Folder::rename(const QByteArray& from, const Folder& other, const QByteArray& to) const
{
    const auto [fromParent, fromLast] = parentOf(from);
    const auto [toParent, toLast] = other.parentOf(to);
    if (::renameat(fromParent.get(), fromLast.constData(), toParent.get(), toLast.constData()) != 0) {
        failWithErrno(other.textOf(to));
    }
}

void Folder::link(const QByteArray& from, const QByteArray& to) const
{
    const auto [fromParent, fromLast] = parentOf(from);
    const auto [toParent, toLast] = parentOf(to);
    // Unlike rename, this never replaces an entry at to, but fails with EEXIST. With flags 0 a
    // link at from is itself given the second name.
    if (::linkat(fromParent.get(), fromLast.constData(), toParent.get(), toLast.constData(), 0) != 0) {
        failWithErrno(textOf(to));
    }
}

namespace {

QByteArray randomSuffix()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix;
    for (int i = 0; i < 6; ++i) {
        // The size less one leaves out the closing zero byte, so the index runs from 0 to 61. Six
        // letters make about 57 billion suffixes; the callers still handle a name that is taken.
        suffix += kLetters[QRandomGenerator::system()->bounded(static_cast<int>(sizeof(kLetters) - 1))];
    }
    return suffix;
}

} // namespace

QByteArray Folder::linkTemporary(const QByteArray& from, const Folder& other, const QByteArray& folderName,
                                 const QByteArray& prefix) const
{
    const auto [fromParent, fromLast] = parentOf(from);
    const UniqueFd parent = openBeneath(other.m_fd.get(), other.m_path, folderName, O_PATH | O_DIRECTORY, 0);
    // Only a taken name is worth another suffix; any other error would come again and ends the
    // loop. After 100 taken names errno is still EEXIST, and that is what gets thrown.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray last = prefix + randomSuffix();
        if (::linkat(fromParent.get(), fromLast.constData(), parent.get(), last.constData(), 0) == 0) {
            return folderName.isEmpty() ? last : QByteArray(folderName + '/' + last);
        }
        if (errno != EEXIST) {
            break;
        }
    }
    failWithErrno(other.textOf(folderName.isEmpty() ? prefix : QByteArray(folderName + '/' + prefix)));
}

bool changeForbidden(int fd) noexcept
{
    // An int, although the request is declared with a long: file systems write only an int there.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

std::optional<std::int64_t> freeBytesOf(int fd) noexcept
{
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) {
        return std::nullopt;
    }
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it counts in:
    // 1000 blocks of 4096 give 4096000 bytes. Both are widened first, so the product is computed
    // in 64 bits.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

bool Folder::remove(const QByteArray& name) const
{
    std::optional<std::pair<Parent, QByteArray>> parent;
    try {
        parent.emplace(parentOf(name));
    } catch (const PathFailure& failure) {
        if (failure.error() == ENOENT) {
            return false;
        }
        throw;
    }
    const auto& [folder, last] = *parent;
    // Without AT_REMOVEDIR the call refuses a folder, which then ends in a PathFailure;
    // removeFolder is for those.
    if (::unlinkat(folder.get(), last.constData(), 0) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    failWithErrno(textOf(name));
}

bool Folder::removeFolder(const QByteArray& name) const
{
    try {
        const auto [parent, last] = parentOf(name);
        // The kernel itself refuses a folder that is not empty, in the same step as the removal,
        // so no entry made meanwhile can be lost.
        return ::unlinkat(parent.get(), last.constData(), AT_REMOVEDIR) == 0;
    } catch (const PathFailure&) {
        return false;
    }
}

void Folder::changeOwner(const QByteArray& name, Owner owner) const
{
    const auto [parent, last] = parentOf(name);
    if (::fchownat(parent.get(), last.constData(), owner.user.value, owner.group.value, AT_SYMLINK_NOFOLLOW) != 0) {
        failWithErrno(textOf(name));
    }
}

std::pair<QByteArray, UniqueFd> Folder::createTemporary(const QByteArray& folderName, const QByteArray& prefix,
                                                        FileMode permissions) const
{
    const UniqueFd parent = openBeneath(m_fd.get(), m_path, folderName, O_PATH | O_DIRECTORY, 0);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray last = prefix + randomSuffix();
        // O_EXCL makes the check and the creation one step: an entry already at the name, a link
        // included, gives EEXIST and leads to another suffix, so the file returned is always new.
        const int fd = ::openat(parent.get(), last.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(permissions.bits()));
        if (fd >= 0) {
            return {folderName.isEmpty() ? last : QByteArray(folderName + '/' + last), UniqueFd(fd)};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    failWithErrno(textOf(folderName.isEmpty() ? prefix : QByteArray(folderName + '/' + prefix)));
}

void Folder::sync(const QByteArray& name) const
{
    try {
        // fsync refuses an O_PATH handle, so the folder is opened for reading.
        const UniqueFd fd = openBeneath(m_fd.get(), m_path, name, O_RDONLY | O_DIRECTORY, 0);
        static_cast<void>(::fsync(fd.get()));
    } catch (const PathFailure&) {
    }
}

} // namespace au::platform
