#include "install/install_file.h"

#include "common/temporary_file.h"
#include "install/program_mode.h"

#include <QFile>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace au {

FileInstallFailure::FileInstallFailure(const QString& path, const Message& reason)
    : PathFailure(reason::kInstall, AU_TR("install", "Cannot install %1: %2").arg(path).arg(reason), path, reason, 0)
{
}

namespace {

using platform::EntryInfo;
using platform::FileMode;
using platform::Folder;
using platform::OpenMode;
using platform::Owner;
using platform::PathFailure;
using platform::UniqueFd;

// The temporary names beside targets, which the transaction's rollback and recovery sweep away.
const QByteArray kPlacedPrefix = QByteArrayLiteral(".au-install-");

} // namespace

// What the installed file must look like, taken from the file it replaces.
struct InstallBatch::Shape {
    FileMode mode;
    std::optional<Owner> owner;
    // Whether something stands at the target, to be moved aside.
    bool replaces;
};

namespace {

using Shape = InstallBatch::Shape;

[[noreturn]] void fail(const QString& target, const Message& reason)
{
    throw FileInstallFailure(target, reason);
}

[[noreturn]] void failWithErrno(const QString& target)
{
    fail(target, platform::errnoMessage(errno));
}

QByteArray folderOf(const QByteArray& name)
{
    const qsizetype slash = name.lastIndexOf('/');
    return slash < 0 ? QByteArray() : name.left(slash);
}

// target is a name of one part in folder.
Shape targetShape(const Folder& folder, const QByteArray& target, const EntryInfo& staged,
                  std::optional<Owner> newOwner)
{
    const EntryInfo old = folder.entry(target);
    if (!old.exists()) {
        return {staged.mode, newOwner, false};
    }
    if (old.kind == EntryInfo::Kind::Folder) {
        fail(folder.textOf(target), AU_TR("install", "a folder stands where the file would go"));
    }
    if (old.kind != EntryInfo::Kind::File) {
        return {staged.mode, newOwner, true};
    }
    // Root may write anything, so the bit is tested itself: a read-only file stays read-only for every
    // user, as the read-only attribute does on the product's platform.
    if (!old.mode.hasAny(FileMode::kOwnerWrite)) {
        fail(folder.textOf(target), AU_TR("install", "the file is read-only"));
    }
    // An immutable file cannot be renamed aside, not even by root; found now, before anything moved.
    try {
        const UniqueFd file =
            folder.openFile(target, OpenMode::Read | OpenMode::NonBlocking | OpenMode::NoControllingTerminal);
        if (platform::changeForbidden(file.get())) {
            fail(folder.textOf(target), AU_TR("install", "the file is immutable or append-only (chattr +i or +a); "
                                                         "remove the attribute with chattr -i -a"));
        }
    } catch (const FileInstallFailure&) {
        throw;
    } catch (const PathFailure&) {
        // A file this process may not open is judged by the rename itself.
    }
    // A file the release marks as a program was staged executable; the file it replaces keeps the site's
    // bits and becomes executable for whoever may read it.
    const FileMode kept = old.mode;
    return {staged.mode.hasAny(FileMode::kOwnerExecute) ? FileMode(executableMode(kept.bits())) : kept, old.ownership(),
            true};
}

// A folder whose entries nobody may rename or remove: no file in it can be replaced.
void expectChangeableFolder(const Folder& folder)
{
    if (platform::changeForbidden(folder.fd())) {
        fail(folder.textOf({}), AU_TR("install", "the folder is immutable or append-only (chattr +i or +a); remove "
                                                 "the attribute with chattr -i -a"));
    }
}

// A copy of the open staged file in a temporary file beside target, with the shape it must have.
std::unique_ptr<TemporaryFile> copyBesideTarget(const Folder& destination, const QByteArray& target, int source,
                                                const Shape& shape)
{
    const QString text = destination.textOf(target);
    auto [name, fd] = destination.createTemporary(folderOf(target), kPlacedPrefix);
    auto pending = std::make_unique<TemporaryFile>(destination, name, std::move(fd));
    if (const int error = platform::copyFromStart(source, pending->fd()); error != 0) {
        fail(text, platform::errnoMessage(error));
    }
    applyOwnerAndMode(QFile::encodeName(text), pending->fd(), shape.owner, shape.mode);
    return pending;
}

} // namespace

// Touches nothing that is right already: an unchanged staged file then has nothing left to commit but
// its data. A different owner can only be given by a privileged process; the owner comes first
// because changing it clears the set-user-ID bits.
void applyOwnerAndMode(const QByteArray& nativePath, int fd, std::optional<Owner> owner, FileMode mode)
{
    const EntryInfo current = platform::infoOf(fd);
    if (!current.exists()) {
        failWithErrno(QFile::decodeName(nativePath));
    }
    applyOwnerAndMode(QFile::decodeName(nativePath), fd, current, owner, mode);
}

void applyOwnerAndMode(const QString& path, int fd, EntryInfo current, std::optional<Owner> owner, FileMode mode)
{
    if (owner && current.ownership() != *owner) {
        static_cast<void>(platform::setOwnerOf(fd, *owner));
        current = platform::infoOf(fd);
        if (!current.exists()) {
            failWithErrno(path);
        }
        if (current.ownership() != *owner) {
            // Whoever runs this file would get our rights instead of the ones its owner gave.
            mode = mode.without(FileMode::kSetUserId | FileMode::kSetGroupId);
        }
    }
    if (current.mode != mode) {
        if (const int error = platform::setModeOf(fd, mode); error != 0) {
            fail(path, platform::errnoMessage(error));
        }
    }
}

struct InstallBatch::Prepared {
    const Folder* source;
    QByteArray staged;
    const Folder* destination;
    QByteArray target;
    // The folders of staged and target, and their last parts.
    const Folder* stagedFolder;
    QByteArray stagedLast;
    const Folder* targetFolder;
    QByteArray targetLast;
    // The staged file, open; flushed and renamed itself unless a copy was needed.
    UniqueFd sourceFile;
    // The copy beside the target, when the staged file cannot be moved.
    std::unique_ptr<TemporaryFile> copy;
    // Kept for a copy made only when the rename finds two mounts of one file system.
    Shape shape;
    // The file system of the target's folder.
    std::uint64_t device;

    [[nodiscard]] QString text() const { return destination->textOf(target); }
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

void InstallBatch::add(const Folder& source, const QByteArray& staged, const Folder& destination,
                       const QByteArray& target)
{
    const QString text = destination.textOf(target);
    try {
        const auto [stagedFolder, stagedLast] = m_folders.parentOf(source, staged);
        // Never blocks on a pipe and never follows a link, whatever replaced the scanned entry meanwhile.
        UniqueFd sourceFile = stagedFolder.openFile(stagedLast, OpenMode::Read | OpenMode::NonBlocking);
        const EntryInfo stagedStat = platform::infoOf(sourceFile.get());
        if (!stagedStat.exists()) {
            failWithErrno(text);
        }
        if (stagedStat.kind != EntryInfo::Kind::File) {
            fail(text, AU_TR("install", "the staged entry is not a regular file"));
        }
        const auto [targetFolder, targetLast] = [&] {
            try {
                return m_folders.parentOf(destination, target);
            } catch (const PathFailure& failure) {
                if (failure.error() == ENOENT) {
                    fail(text, AU_TR("install", "its folder is missing"));
                }
                throw;
            }
        }();
        auto device = m_folderDevices.find(&targetFolder);
        if (device == m_folderDevices.end()) {
            expectChangeableFolder(targetFolder);
            device = m_folderDevices.emplace(&targetFolder, targetFolder.info().device).first;
        }
        const Shape shape = targetShape(targetFolder, targetLast, stagedStat, m_newOwner);

        Prepared prepared{&source,       staged,     &destination, target,  &stagedFolder, stagedLast,
                          &targetFolder, targetLast, UniqueFd(),   nullptr, shape,         device->second};
        // A staged file with a second name is shared with somebody else; moving it would carry that other
        // name into the installation, so it is copied instead. Within a transaction only a staged file of
        // the installation itself is moved, since the journal names nothing outside it.
        const bool movable = stagedStat.links == 1 && stagedStat.device == device->second &&
                             (m_transaction == nullptr || &source == &m_transaction->folder());
        if (movable) {
            applyOwnerAndMode(text, sourceFile.get(), stagedStat, shape.owner, shape.mode);
        } else {
            prepared.copy = copyBesideTarget(destination, target, sourceFile.get(), shape);
        }
        prepared.sourceFile = std::move(sourceFile);
        m_prepared.push_back(std::move(prepared));
    } catch (const FileInstallFailure&) {
        throw;
    } catch (const PathFailure& failure) {
        throw FileInstallFailure(failure.path(), failure.reason());
    }
}

void InstallBatch::commit(InstallReport& report)
{
    std::vector<Prepared> prepared = std::exchange(m_prepared, {});
    std::vector<bool> flushed = flushAll(prepared, report);
    if (m_transaction != nullptr && m_transaction->deferredMoves() != nullptr) {
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            if (flushed[i]) {
                placeBeside(prepared[i], *m_transaction->deferredMoves(), report);
            }
        }
        return;
    }
    const std::vector<QByteArray> backups = journalMoves(prepared, flushed, report);
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (flushed[i]) {
            putInPlace(prepared[i], backups[i], report);
        }
    }
}

std::vector<bool> InstallBatch::flushAll(const std::vector<Prepared>& prepared, InstallReport& report)
{
    std::vector<bool> flushed(prepared.size(), false);
    // Write-back of every file starts before the first fsync waits, so that the device gets the whole
    // batch at once instead of one file per round trip; the fsync calls below then mostly find their
    // data written. Only a hint: where it is refused, fsync still does all the work.
    for (const Prepared& file : prepared) {
        platform::startWriteBack(file.copy ? file.copy->fd() : file.sourceFile.get());
    }
    // One flush of the whole file system writes the batch, commits its journal and flushes the device
    // once, where an fsync per file pays a device flush each. It answers an error that any write-back
    // met since the first file of the batch was opened; only then is each file flushed on its own, to
    // learn which one failed.
    if (prepared.size() >= kWholeFileSystemFrom &&
        platform::flushFileSystemOf(prepared.front().copy ? prepared.front().copy->fd()
                                                          : prepared.front().sourceFile.get())) {
        flushed.assign(prepared.size(), true);
        return flushed;
    }
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const Prepared& file = prepared[i];
        const int fd = file.copy ? file.copy->fd() : file.sourceFile.get();
        if (const int error = platform::flushFile(fd); error == 0) {
            flushed[i] = true;
        } else {
            report.addProblem(file.text(), platform::errnoMessage(error));
        }
    }
    return flushed;
}

// Within a transaction every file that is replaced is first moved aside, and the journal lists each
// move before any is made. Answers the backup name of each file that replaces one; a file whose move
// the journal could not take is no longer flushed, so it is not installed.
std::vector<QByteArray> InstallBatch::journalMoves(const std::vector<Prepared>& prepared, std::vector<bool>& flushed,
                                                   InstallReport& report)
{
    std::vector<QByteArray> backups(prepared.size());
    if (m_transaction == nullptr) {
        return backups;
    }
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
                report.addProblem(prepared[i].text(), AU_TR("install", "the install journal %1 cannot be written: %2")
                                                          .arg(failure.path())
                                                          .arg(failure.reason()));
                flushed[i] = false;
            }
        }
    }
    return backups;
}

// A second name of the staged file beside its target costs no bytes; a staged file that may not get one
// (another file system after all, a file system without links) is copied there instead, and the copy
// reaches the disk before it counts as placed.
void InstallBatch::placeBeside(Prepared& file, std::vector<PlacedFile>& placed, InstallReport& report)
{
    const Folder& destination = *file.destination;
    try {
        QByteArray name;
        if (!file.copy) {
            try {
                name = file.stagedFolder->linkTemporary(file.stagedLast, destination, folderOf(file.target),
                                                        kPlacedPrefix);
            } catch (const PathFailure& failure) {
                const int error = failure.error();
                if (error != EXDEV && error != EPERM && error != EMLINK && error != EOPNOTSUPP) {
                    throw;
                }
                file.copy = copyBesideTarget(destination, file.target, file.sourceFile.get(), file.shape);
                if (const int flushError = platform::flushFile(file.copy->fd()); flushError != 0) {
                    fail(file.text(), platform::errnoMessage(flushError));
                }
            }
        }
        if (file.copy) {
            name = file.copy->path();
            file.copy->commit(); // stays until the install moves it in, or its rollback sweeps it away
        }
        placed.push_back({file.target, name, file.shape.replaces, file.device});
    } catch (const PathFailure& failure) {
        report.addProblem(file.text(), failure.reason());
    }
}

void InstallBatch::putInPlace(Prepared& file, const QByteArray& backup, InstallReport& report)
{
    const Folder& destination = *file.destination;
    std::optional<std::pair<const Folder&, QByteArray>> kept;
    if (!backup.isEmpty()) {
        try {
            kept.emplace(m_folders.parentOf(destination, backup));
            file.targetFolder->rename(file.targetLast, kept->first, kept->second);
        } catch (const PathFailure& failure) {
            report.addProblem(file.text(), failure.reason());
            return;
        }
    }
    try {
        // Rename, not copy over the old file: a crash between the two leaves either the old file
        // or the new one, never half of each.
        if (file.copy) {
            destination.rename(file.copy->path(), file.target);
            file.copy->commit();
        } else {
            try {
                file.stagedFolder->rename(file.stagedLast, *file.targetFolder, file.targetLast);
            } catch (const PathFailure& failure) {
                if (failure.error() != EXDEV) {
                    throw;
                }
                file.copy = copyBesideTarget(destination, file.target, file.sourceFile.get(), file.shape);
                if (const int error = platform::flushFile(file.copy->fd()); error != 0) {
                    fail(file.text(), platform::errnoMessage(error));
                }
                destination.rename(file.copy->path(), file.target);
                file.copy->commit();
            }
        }
        report.addInstalled(file.text());
    } catch (const PathFailure& failure) {
        if (kept) {
            try {
                kept->first.rename(kept->second, *file.targetFolder, file.targetLast);
            } catch (const PathFailure&) {
            }
        }
        report.addProblem(file.text(), failure.reason());
    }
}

void installFile(const QByteArray& staged, const QByteArray& target)
{
    const auto open = [](const QByteArray& path) {
        const qsizetype slash = path.lastIndexOf('/');
        return std::make_pair(Folder::open(slash <= 0 ? QByteArrayLiteral("/") : path.left(slash)),
                              path.mid(slash + 1));
    };
    std::pair<Folder, QByteArray> from = [&] {
        try {
            return open(staged);
        } catch (const PathFailure& failure) {
            throw FileInstallFailure(QFile::decodeName(target), failure.message());
        }
    }();
    std::pair<Folder, QByteArray> to = [&] {
        try {
            return open(target);
        } catch (const PathFailure& failure) {
            throw FileInstallFailure(QFile::decodeName(target), failure.reason());
        }
    }();
    InstallBatch batch;
    batch.add(from.first, from.second, to.first, to.second);
    InstallReport report;
    batch.commit(report);
    if (!report.complete()) {
        const InstallReport::Problem& problem = report.problems().front();
        throw FileInstallFailure(problem.path, problem.reason);
    }
}

bool makeExecutable(const Folder& folder, const QByteArray& name)
{
    UniqueFd file;
    try {
        file = folder.openFile(name, OpenMode::Read | OpenMode::NonBlocking);
    } catch (const PathFailure&) {
        return false;
    }
    const EntryInfo info = platform::infoOf(file.get());
    if (info.kind != EntryInfo::Kind::File) {
        return false;
    }
    const FileMode wanted(executableMode(info.mode.bits()));
    return wanted == info.mode || platform::setModeOf(file.get(), wanted) == 0;
}

} // namespace au
