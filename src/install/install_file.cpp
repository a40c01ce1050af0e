#include "install/install_file.h"

#include "install/posix_handles.h"

#include <QFile>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

namespace au {

FileInstallFailure::FileInstallFailure(const QString& path, const QString& reason)
    : FileWriteFailure(QStringLiteral("Cannot install %1: %2").arg(path, reason))
    , m_path(path)
    , m_reason(reason)
{
}

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

QString systemReason(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

// What the installed file must look like, taken from the file it replaces.
struct Shape {
    mode_t mode;
    std::optional<Owner> owner;
};

class Installer {
public:
    Installer(const QByteArray& staged, const QByteArray& target) : m_staged(staged), m_target(target) {}

    void run()
    {
        const FileDescriptor source(::open(m_staged.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!source.valid()) {
            failWithErrno();
        }
        struct stat staged {};
        if (::fstat(source.get(), &staged) != 0) {
            failWithErrno();
        }
        if (!S_ISREG(staged.st_mode)) {
            fail(QStringLiteral("the staged entry is not a regular file"));
        }

        const Shape shape = targetShape(staged);

        struct stat folder {};
        if (::stat(folderOf(m_target).constData(), &folder) != 0) {
            failWithErrno();
        }
        // A staged file with a second name is shared with somebody else; moving it would carry that
        // other name into the installation, so it is copied instead.
        if (staged.st_nlink == 1 && staged.st_dev == folder.st_dev && moveIntoPlace(source.get(), shape)) {
            return;
        }
        copyIntoPlace(source.get(), shape);
    }

private:
    [[noreturn]] void fail(const QString& reason) const
    {
        throw FileInstallFailure(QFile::decodeName(m_target), reason);
    }
    [[noreturn]] void failWithErrno() const { fail(systemReason(errno)); }

    static QByteArray folderOf(const QByteArray& path)
    {
        const qsizetype slash = path.lastIndexOf('/');
        if (slash < 0) {
            return QByteArrayLiteral(".");
        }
        return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
    }

    Shape targetShape(const struct stat& staged) const
    {
        struct stat old {};
        if (::lstat(m_target.constData(), &old) != 0) {
            if (errno != ENOENT) {
                failWithErrno();
            }
            return {staged.st_mode & kPermissionBits, std::nullopt};
        }
        if (S_ISDIR(old.st_mode)) {
            fail(QStringLiteral("a folder stands where the file would go"));
        }
        if (!S_ISREG(old.st_mode)) {
            return {staged.st_mode & kPermissionBits, std::nullopt};
        }
        // Root may write anything, so the bit is tested itself: a read-only file stays read-only for
        // every user, as the read-only attribute does on the product's platform.
        if ((old.st_mode & S_IWUSR) == 0) {
            fail(QStringLiteral("the file is read-only"));
        }
        return {old.st_mode & kPermissionBits, Owner{old.st_uid, old.st_gid}};
    }

    // Gives the open file the owner and bits it must have once installed. A different owner can only be
    // kept by a privileged process; otherwise the file stays ours, which is what a copy gives. The owner
    // comes first because changing it may clear the set-user-ID bits.
    void applyShape(int fd, const Shape& shape) const
    {
        struct stat current {};
        if (::fstat(fd, &current) != 0) {
            failWithErrno();
        }
        if (shape.owner && (current.st_uid != shape.owner->uid || current.st_gid != shape.owner->gid)) {
            static_cast<void>(::fchown(fd, shape.owner->uid, shape.owner->gid));
        }
        if (::fchmod(fd, shape.mode) != 0) {
            failWithErrno();
        }
    }

    // False when the two paths turn out to lie on different mounts, so that only a copy can do.
    bool moveIntoPlace(int source, const Shape& shape) const
    {
        applyShape(source, shape);
        if (::fsync(source) != 0) {
            failWithErrno();
        }
        if (::rename(m_staged.constData(), m_target.constData()) != 0) {
            if (errno == EXDEV) {
                return false;
            }
            failWithErrno();
        }
        return true;
    }

    void copyIntoPlace(int source, const Shape& shape) const
    {
        QByteArray pattern = folderOf(m_target) + "/.au-install-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            failWithErrno();
        }
        PendingFile pending(pattern, fd);
        copyContent(source, pending.fd());
        applyShape(pending.fd(), shape);
        // Rename, not copy over the old file: a crash between the two leaves either the old file or the
        // new one, never half of each; the flush first makes that hold after a power cut too.
        if (::fsync(pending.fd()) != 0) {
            failWithErrno();
        }
        if (::rename(pending.path().constData(), m_target.constData()) != 0) {
            failWithErrno();
        }
        pending.commit();
    }

    void copyContent(int source, int destination) const
    {
        // The kernel copies without a trip through this process and shares blocks where the file system
        // can; file systems that cannot do it at all get the plain loop, which continues at the same
        // offsets.
        bool kernelCopy = true;
        while (kernelCopy) {
            const ssize_t copied = ::copy_file_range(source, nullptr, destination, nullptr, kCopyChunk, 0);
            if (copied == 0) {
                return;
            }
            if (copied < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                    failWithErrno();
                }
                kernelCopy = false;
            }
        }
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            if (got == 0) {
                return;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failWithErrno();
            }
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = ::write(destination, buffer.data() + written, static_cast<std::size_t>(got - written));
                if (put < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    failWithErrno();
                }
                written += put;
            }
        }
    }

    const QByteArray& m_staged;
    const QByteArray& m_target;
};

} // namespace

void installFile(const QByteArray& staged, const QByteArray& target)
{
    Installer(staged, target).run();
}

bool makeExecutable(const QByteArray& path)
{
    const FileDescriptor file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const mode_t mode = st.st_mode & kPermissionBits;
    const mode_t wanted = mode | S_IXUSR | ((mode & (S_IRGRP | S_IROTH)) >> 2);
    return wanted == mode || ::fchmod(file.get(), wanted) == 0;
}

} // namespace au
