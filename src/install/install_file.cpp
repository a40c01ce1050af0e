#include "install/install_file.h"

#include "install/posix_handles.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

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

} // namespace

// What the installed file must look like, taken from the file it replaces.
struct InstallBatch::Shape {
    mode_t mode;
    std::optional<FileOwner> owner;
    // Whether something stands at the target, to be moved aside.
    bool replaces;
};

namespace {

using Shape = InstallBatch::Shape;

[[noreturn]] void fail(const QByteArray& target, const QString& reason)
{
    throw FileInstallFailure(QFile::decodeName(target), reason);
}

[[noreturn]] void failWithErrno(const QByteArray& target)
{
    fail(target, QString::fromStdString(std::generic_category().message(errno)));
}

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) {
        return QByteArrayLiteral(".");
    }
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

Shape targetShape(const QByteArray& target, const struct stat& staged, std::optional<FileOwner> newOwner)
{
    struct stat old {};
    if (::lstat(target.constData(), &old) != 0) {
        if (errno != ENOENT) {
            failWithErrno(target);
        }
        return {staged.st_mode & kPermissionBits, newOwner, false};
    }
    if (S_ISDIR(old.st_mode)) {
        fail(target, QStringLiteral("a folder stands where the file would go"));
    }
    if (!S_ISREG(old.st_mode)) {
        return {staged.st_mode & kPermissionBits, newOwner, true};
    }
    // Root may write anything, so the bit is tested itself: a read-only file stays read-only for every
    // user, as the read-only attribute does on the product's platform.
    if ((old.st_mode & S_IWUSR) == 0) {
        fail(target, QStringLiteral("the file is read-only"));
    }
    return {old.st_mode & kPermissionBits, FileOwner{old.st_uid, old.st_gid}, true};
}

void applyShape(const QByteArray& target, int fd, const Shape& shape)
{
    applyOwnerAndMode(target, fd, shape.owner, shape.mode);
}

void copyContent(const QByteArray& target, int source, int destination)
{
    // The kernel copies without a trip through this process and shares blocks where the file system
    // can; where it cannot at all, the plain loop continues at the same offsets.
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
                failWithErrno(target);
            }
            kernelCopy = false;
        }
    }
    std::array<char, std::size_t{64} * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got == 0) {
            return;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno(target);
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(destination, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failWithErrno(target);
            }
            written += put;
        }
    }
}

// A copy of the open staged file in a temporary file beside target, with the shape it must have.
std::unique_ptr<PendingFile> copyBesideTarget(const QByteArray& target, int source, const Shape& shape)
{
    if (::lseek(source, 0, SEEK_SET) != 0) {
        failWithErrno(target);
    }
    QByteArray pattern = folderOf(target) + "/.au-install-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        failWithErrno(target);
    }
    auto pending = std::make_unique<PendingFile>(pattern, fd);
    copyContent(target, source, pending->fd());
    applyShape(target, pending->fd(), shape);
    return pending;
}

} // namespace

// Touches nothing that is right already: an unchanged staged file then has nothing left to commit but
// its data. A different owner can only be given by a privileged process; the owner comes first
// because changing it clears the set-user-ID bits.
void applyOwnerAndMode(const QByteArray& path, int fd, std::optional<FileOwner> owner, mode_t mode)
{
    struct stat current {};
    if (::fstat(fd, &current) != 0) {
        failWithErrno(path);
    }
    if (owner && (current.st_uid != owner->uid || current.st_gid != owner->gid)) {
        static_cast<void>(::fchown(fd, owner->uid, owner->gid));
        if (::fstat(fd, &current) != 0) {
            failWithErrno(path);
        }
        if (current.st_uid != owner->uid || current.st_gid != owner->gid) {
            // Whoever runs this file would get our rights instead of the ones its owner gave.
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
    }
    if ((current.st_mode & kPermissionBits) != mode && ::fchmod(fd, mode) != 0) {
        failWithErrno(path);
    }
}

struct InstallBatch::Prepared {
    QByteArray staged;
    QByteArray target;
    // The staged file, open; flushed and renamed itself unless a copy was needed.
    FileDescriptor source;
    // The copy beside the target, when the staged file cannot be moved.
    std::unique_ptr<PendingFile> copy;
    // Kept for a copy made only when the rename finds two mounts of one file system.
    Shape shape;
    // The file system of the target's folder.
    dev_t device;
};

InstallBatch::InstallBatch(InstallTransaction* transaction)
    : m_transaction(transaction)
{
    if (m_transaction != nullptr) {
        m_newOwner = m_transaction->rootOwner();
    }
}
InstallBatch::~InstallBatch() = default;

bool InstallBatch::full() const
{
    return m_prepared.size() >= kMaxPrepared;
}

void InstallBatch::add(const QByteArray& staged, const QByteArray& target)
{
    // Never blocks on a pipe and never follows a link, whatever replaced the scanned entry meanwhile.
    FileDescriptor source(::open(staged.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid()) {
        failWithErrno(target);
    }
    struct stat stagedStat {};
    if (::fstat(source.get(), &stagedStat) != 0) {
        failWithErrno(target);
    }
    if (!S_ISREG(stagedStat.st_mode)) {
        fail(target, QStringLiteral("the staged entry is not a regular file"));
    }
    const Shape shape = targetShape(target, stagedStat, m_newOwner);
    struct stat folder {};
    if (::stat(folderOf(target).constData(), &folder) != 0) {
        failWithErrno(target);
    }

    Prepared prepared{staged, target, FileDescriptor(), nullptr, shape, folder.st_dev};
    // A staged file with a second name is shared with somebody else; moving it would carry that other
    // name into the installation, so it is copied instead.
    if (stagedStat.st_nlink == 1 && stagedStat.st_dev == folder.st_dev) {
        applyShape(target, source.get(), shape);
    } else {
        prepared.copy = copyBesideTarget(target, source.get(), shape);
    }
    prepared.source = std::move(source);
    m_prepared.push_back(std::move(prepared));
}

void InstallBatch::commit(InstallReport& report)
{
    std::vector<Prepared> prepared = std::exchange(m_prepared, {});
    std::vector<bool> flushed(prepared.size(), false);
    // Write-back of every file starts before the first fsync waits, so that the device gets the whole
    // batch at once instead of one file per round trip; the fsync calls below then mostly find their
    // data written. Only a hint: where it is refused, fsync still does all the work.
    for (const Prepared& file : prepared) {
        static_cast<void>(
            ::sync_file_range(file.copy ? file.copy->fd() : file.source.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
    }
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const Prepared& file = prepared[i];
        const int fd = file.copy ? file.copy->fd() : file.source.get();
        if (::fsync(fd) == 0) {
            flushed[i] = true;
        } else {
            report.addProblem(QFile::decodeName(file.target),
                              QString::fromStdString(std::generic_category().message(errno)));
        }
    }
    // Within a transaction every file that is replaced is first moved aside, and the journal lists
    // each move before any is made.
    std::vector<QByteArray> backups(prepared.size());
    if (m_transaction != nullptr) {
        QList<InstallTransaction::Record> records;
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            const Prepared& file = prepared[i];
            if (!flushed[i]) {
                continue;
            }
            const QByteArray staged = file.copy ? QByteArray() : file.staged;
            if (file.shape.replaces) {
                backups[i] = m_transaction->backupPathFor(file.target, file.device);
                records.append({InstallTransaction::Entry::Replaced, file.target, backups[i], staged});
            } else {
                records.append({InstallTransaction::Entry::Added, file.target, {}, staged});
            }
        }
        try {
            m_transaction->journal(records);
        } catch (const FileInstallFailure& failure) {
            for (std::size_t i = 0; i < prepared.size(); ++i) {
                if (flushed[i]) {
                    report.addProblem(QFile::decodeName(prepared[i].target),
                                      QStringLiteral("the install journal %1 cannot be written: %2")
                                          .arg(failure.path(), failure.reason()));
                    flushed[i] = false;
                }
            }
        }
    }
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        Prepared& file = prepared[i];
        if (!flushed[i]) {
            continue;
        }
        if (!backups[i].isEmpty() && ::rename(file.target.constData(), backups[i].constData()) != 0) {
            report.addProblem(QFile::decodeName(file.target),
                              QString::fromStdString(std::generic_category().message(errno)));
            continue;
        }
        try {
            // Rename, not copy over the old file: a crash between the two leaves either the old file
            // or the new one, never half of each.
            const QByteArray& from = file.copy ? file.copy->path() : file.staged;
            if (::rename(from.constData(), file.target.constData()) == 0) {
                if (file.copy) {
                    file.copy->commit();
                }
            } else if (errno == EXDEV && !file.copy) {
                file.copy = copyBesideTarget(file.target, file.source.get(), file.shape);
                if (::fsync(file.copy->fd()) != 0 ||
                    ::rename(file.copy->path().constData(), file.target.constData()) != 0) {
                    failWithErrno(file.target);
                }
                file.copy->commit();
            } else {
                failWithErrno(file.target);
            }
            report.addInstalled(QFile::decodeName(file.target));
        } catch (const FileInstallFailure& failure) {
            if (!backups[i].isEmpty()) {
                static_cast<void>(::rename(backups[i].constData(), file.target.constData()));
            }
            report.addProblem(failure.path(), failure.reason());
        }
    }
}

void installFile(const QByteArray& staged, const QByteArray& target)
{
    InstallBatch batch;
    batch.add(staged, target);
    InstallReport report;
    batch.commit(report);
    if (!report.complete()) {
        const InstallReport::Problem& problem = report.problems().front();
        throw FileInstallFailure(problem.path, problem.reason);
    }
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
