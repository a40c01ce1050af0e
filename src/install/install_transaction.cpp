#include "install/install_transaction.h"

#include "common/error.h"
#include "install/install_file.h"
#include "install/posix_handles.h"
#include "settings/local_path.h"

#include <QFile>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace au {
namespace {

constexpr const char* kFolderName = "/.autoupdate-install";
constexpr const char* kJournalName = "/journal";
constexpr QByteArrayView kHeader = "autoupdate-install 1";
constexpr QByteArrayView kCommitted = "commit";
// The temporary files of InstallBatch beside a target (mkostemp's six characters follow).
constexpr QByteArrayView kPendingPrefix = ".au-install-";
constexpr qsizetype kPendingNameLength = 18;

QString errnoText()
{
    return QString::fromStdString(std::generic_category().message(errno));
}

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArrayLiteral("/") : path.left(slash);
}

bool exists(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

bool sameFile(const QByteArray& first, const QByteArray& second)
{
    struct stat a {};
    struct stat b {};
    return ::lstat(first.constData(), &a) == 0 && ::lstat(second.constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void syncPath(const QByteArray& path)
{
    const FileDescriptor fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        static_cast<void>(::fsync(fd.get()));
    }
}

// Journal lines name paths relative to the installation folder where they lie inside it, so that a
// moved installation still recovers, and absolute otherwise; "*" stands for no path. Every byte that
// could end a field or a line is percent-encoded, and so is "*".
QByteArray encodePath(const QByteArray& root, const QByteArray& path)
{
    if (path.isEmpty()) {
        return QByteArrayLiteral("*");
    }
    const QByteArray prefix = root + '/';
    const QByteArray relative = path.startsWith(prefix) ? path.mid(prefix.size()) : path;
    return relative.toPercentEncoding("/");
}

QByteArray decodePath(const QByteArray& root, const QByteArray& field)
{
    if (field == "*") {
        return {};
    }
    const QByteArray path = QByteArray::fromPercentEncoding(field);
    return path.startsWith('/') ? path : root + '/' + path;
}

const char* tagOf(InstallTransaction::Entry entry)
{
    switch (entry) {
    case InstallTransaction::Entry::CreatedFolder:
        return "mkdir";
    case InstallTransaction::Entry::UsedFolder:
        return "dir";
    case InstallTransaction::Entry::Replaced:
        return "replace";
    case InstallTransaction::Entry::Added:
        return "new";
    case InstallTransaction::Entry::Kept:
        return "keep";
    case InstallTransaction::Entry::Committed:
        break;
    }
    return "commit";
}

QByteArray lineOf(const QByteArray& root, const InstallTransaction::Record& record)
{
    QByteArray line = tagOf(record.entry);
    line += ' ' + encodePath(root, record.path);
    if (record.entry == InstallTransaction::Entry::Replaced || record.entry == InstallTransaction::Entry::Kept) {
        line += ' ' + encodePath(root, record.backup);
    }
    if (record.entry == InstallTransaction::Entry::Replaced || record.entry == InstallTransaction::Entry::Added) {
        line += ' ' + encodePath(root, record.staged);
    }
    return line + '\n';
}

struct ParsedJournal {
    bool valid = false;
    bool committed = false;
    QList<InstallTransaction::Record> records;
};

// Only whole lines count: a line that the process did not finish writing never announced a change
// that was made, since every change waits for its line.
ParsedJournal parseJournal(const QByteArray& root, const QByteArray& text)
{
    ParsedJournal parsed;
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // the text after the last line feed, empty when the journal ends whole
    if (lines.isEmpty() || lines.front() != kHeader) {
        return parsed;
    }
    using Entry = InstallTransaction::Entry;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        const QByteArray& tag = fields.front();
        InstallTransaction::Record record{};
        if (tag == kCommitted && fields.size() == 1) {
            parsed.committed = true;
            continue;
        }
        if (tag == "mkdir" && fields.size() == 2) {
            record.entry = Entry::CreatedFolder;
        } else if (tag == "dir" && fields.size() == 2) {
            record.entry = Entry::UsedFolder;
        } else if (tag == "replace" && fields.size() == 4) {
            record.entry = Entry::Replaced;
            record.backup = decodePath(root, fields[2]);
            record.staged = decodePath(root, fields[3]);
        } else if (tag == "new" && fields.size() == 3) {
            record.entry = Entry::Added;
            record.staged = decodePath(root, fields[2]);
        } else if (tag == "keep" && fields.size() == 3) {
            record.entry = Entry::Kept;
            record.backup = decodePath(root, fields[2]);
        } else {
            return parsed; // not written by this program: nothing is guessed
        }
        record.path = decodePath(root, fields[1]);
        parsed.records.append(record);
    }
    parsed.valid = true;
    return parsed;
}

// Removes the temporary files that an install killed in the middle of a copy left in folder.
void removePendingFiles(const QByteArray& folder)
{
    const DirHandle dir(::opendir(folder.constData()));
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArrayView name(entry->d_name);
        if (name.startsWith(kPendingPrefix) && name.size() == kPendingNameLength) {
            static_cast<void>(::unlinkat(::dirfd(dir.get()), entry->d_name, 0));
        }
    }
}

// Undoes records in reverse order. Every step looks at what is there, so it is right after a kill at
// any point, also in the middle of an earlier undo. False when a replaced file could not be put back or
// a new file not removed.
bool undoRecords(const QList<InstallTransaction::Record>& records, QStringList& problems)
{
    using Entry = InstallTransaction::Entry;
    bool whole = true;
    QSet<QByteArray> changedFolders;
    const auto problem = [&problems](const QByteArray& path) {
        problems.append(QStringLiteral("%1: %2").arg(QFile::decodeName(path), errnoText()));
    };
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const InstallTransaction::Record& record = *it;
        switch (record.entry) {
        case Entry::Replaced:
        case Entry::Kept:
            // No kept file means the old one was never moved: it is still in its place.
            if (exists(record.backup)) {
                if (!record.staged.isEmpty() && exists(record.path)) {
                    // The staged file goes back where it came from; if it cannot, the rename below
                    // replaces it, which is all that matters for the installation.
                    static_cast<void>(::rename(record.path.constData(), record.staged.constData()));
                }
                // A kept file that is still the installed one (its second name, nothing rewrote it) only
                // loses the second name; a rename between two names of one file would change nothing.
                if (sameFile(record.backup, record.path)) {
                    static_cast<void>(::unlink(record.backup.constData()));
                } else if (::rename(record.backup.constData(), record.path.constData()) != 0) {
                    problem(record.path);
                    whole = false;
                }
                changedFolders.insert(folderOf(record.path));
                changedFolders.insert(folderOf(record.backup));
            }
            break;
        case Entry::Added:
            if (exists(record.path)) {
                const bool movedBack =
                    !record.staged.isEmpty() && ::rename(record.path.constData(), record.staged.constData()) == 0;
                if (!movedBack && ::unlink(record.path.constData()) != 0 && errno != ENOENT) {
                    problem(record.path);
                    whole = false;
                }
                changedFolders.insert(folderOf(record.path));
            }
            break;
        case Entry::UsedFolder:
            removePendingFiles(record.path);
            break;
        case Entry::CreatedFolder:
            removePendingFiles(record.path);
            // A folder that somebody else has put something in meanwhile stays, with that content.
            if (::rmdir(record.path.constData()) == 0) {
                changedFolders.insert(folderOf(record.path));
            }
            break;
        case Entry::Committed:
            break;
        }
    }
    for (const QByteArray& folder : changedFolders) {
        syncPath(folder);
    }
    return whole;
}

bool finishRecords(const QList<InstallTransaction::Record>& records, bool sweep, QStringList& problems)
{
    using Entry = InstallTransaction::Entry;
    bool whole = true;
    for (const InstallTransaction::Record& record : records) {
        if (record.entry == Entry::Replaced || record.entry == Entry::Kept) {
            if (::unlink(record.backup.constData()) != 0 && errno != ENOENT) {
                problems.append(QStringLiteral("%1: %2").arg(QFile::decodeName(record.backup), errnoText()));
                whole = false;
            }
        } else if (sweep && (record.entry == Entry::UsedFolder || record.entry == Entry::CreatedFolder)) {
            removePendingFiles(record.path);
        }
    }
    return whole;
}

// Removes the journal, then the transaction's folder, which holds nothing else by now.
void removeJournal(const QByteArray& root, const QByteArray& folder, QStringList& problems)
{
    const QByteArray journal = folder + kJournalName;
    if (::unlink(journal.constData()) != 0 && errno != ENOENT) {
        problems.append(QStringLiteral("%1: %2").arg(QFile::decodeName(journal), errnoText()));
        return;
    }
    static_cast<void>(::rmdir(folder.constData()));
    syncPath(root);
}

QByteArray nativeRoot(const QString& appDir)
{
    QByteArray root = QFile::encodeName(resolveLocalPath(appDir));
    while (root.size() > 1 && root.endsWith('/')) {
        root.chop(1);
    }
    return root;
}

InstallRecovery recoverRoot(const QByteArray& root)
{
    InstallRecovery recovery;
    const QByteArray folder = root + kFolderName;
    const QByteArray journalPath = folder + kJournalName;
    QFile journal(QFile::decodeName(journalPath));
    if (!journal.exists()) {
        // A folder without a journal is what a kill between the journal's removal and the folder's
        // leaves, or a kill before the journal's first line: nothing of it is in use.
        if (exists(folder)) {
            static_cast<void>(::rmdir(folder.constData()));
        }
        return recovery;
    }
    if (!journal.open(QIODevice::ReadOnly)) {
        recovery.action = InstallRecovery::Action::Failed;
        recovery.problems.append(QStringLiteral("%1: %2").arg(journal.fileName(), journal.errorString()));
        return recovery;
    }
    const QByteArray text = journal.readAll();
    journal.close();
    const ParsedJournal parsed = parseJournal(root, text);
    if (!parsed.valid) {
        // A journal cut off before its first line announced nothing; anything else is not ours.
        if (text.size() <= kHeader.size() && QByteArrayView(kHeader).startsWith(text)) {
            removeJournal(root, folder, recovery.problems);
            return recovery;
        }
        recovery.action = InstallRecovery::Action::Failed;
        recovery.problems.append(QStringLiteral("%1: not a journal of this program").arg(journal.fileName()));
        return recovery;
    }
    const bool whole = parsed.committed ? finishRecords(parsed.records, true, recovery.problems)
                                        : undoRecords(parsed.records, recovery.problems);
    if (!whole) {
        recovery.action = InstallRecovery::Action::Failed;
        return recovery;
    }
    removeJournal(root, folder, recovery.problems);
    recovery.action = parsed.committed ? InstallRecovery::Action::Finished : InstallRecovery::Action::Undone;
    return recovery;
}

} // namespace

InstallTransaction::InstallTransaction(const QByteArray& root)
    : m_root(root)
    , m_folder(root + kFolderName)
{
    const auto fail = [this](const QString& reason) {
        throw FileWriteFailure(
            QStringLiteral("Cannot start the install in %1: %2").arg(QFile::decodeName(m_root), reason));
    };
    const InstallRecovery earlier = recoverRoot(m_root);
    if (earlier.action == InstallRecovery::Action::Failed) {
        fail(earlier.problems.join(QStringLiteral("; ")));
    }
    struct stat rootStat {};
    if (::stat(m_root.constData(), &rootStat) != 0) {
        fail(errnoText());
    }
    m_rootOwner = {rootStat.st_uid, rootStat.st_gid};
    m_device = rootStat.st_dev;
    if (::mkdir(m_folder.constData(), 0700) != 0 && errno != EEXIST) {
        fail(errnoText());
    }
    static_cast<void>(::chown(m_folder.constData(), m_rootOwner.uid, m_rootOwner.gid));
    const QByteArray journal = m_folder + kJournalName;
    m_journalFd = ::open(journal.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (m_journalFd < 0) {
        fail(errnoText());
    }
    try {
        writeJournal(kHeader.toByteArray() + '\n');
    } catch (const FileInstallFailure& failure) {
        ::close(m_journalFd);
        m_journalFd = -1;
        static_cast<void>(::unlink(journal.constData()));
        static_cast<void>(::rmdir(m_folder.constData()));
        fail(failure.reason());
    }
    syncPath(m_folder);
    syncPath(m_root);
}

InstallTransaction::~InstallTransaction()
{
    if (!m_done) {
        if (m_committed) {
            finish();
        } else {
            static_cast<void>(rollback());
        }
    }
    if (m_journalFd >= 0) {
        ::close(m_journalFd);
    }
}

void InstallTransaction::writeJournal(const QByteArray& lines, bool flush)
{
    const off_t before = ::lseek(m_journalFd, 0, SEEK_END);
    const auto failWith = [this, before](int error) {
        // A line cut short must not sit in front of the next one.
        if (before >= 0) {
            static_cast<void>(::ftruncate(m_journalFd, before));
        }
        errno = error;
        throw FileInstallFailure(QFile::decodeName(m_folder + kJournalName), errnoText());
    };
    for (qsizetype written = 0; written < lines.size();) {
        const ssize_t put =
            ::write(m_journalFd, lines.constData() + written, static_cast<std::size_t>(lines.size() - written));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith(errno);
        }
        written += put;
    }
    if (flush && ::fdatasync(m_journalFd) != 0) {
        failWith(errno);
    }
}

void InstallTransaction::ensureFolder(const QByteArray& folder)
{
    struct stat st {};
    if (::stat(folder.constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw FileInstallFailure(QFile::decodeName(folder), QStringLiteral("a file stands where the folder would go"));
        }
        return;
    }
    const QByteArray parent = folderOf(folder);
    if (parent.size() > m_root.size() && parent.startsWith(QByteArray(m_root + '/'))) {
        ensureFolder(parent);
    }
    journal({{Entry::CreatedFolder, folder, {}, {}}}, false);
    if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST) {
        throw FileInstallFailure(QFile::decodeName(folder), errnoText());
    }
    const FileDescriptor fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && ::fstat(fd.get(), &st) == 0) {
        applyOwnerAndMode(folder, fd.get(), m_rootOwner, st.st_mode & 07777);
    }
}

QByteArray InstallTransaction::backupPathFor(const QByteArray& target, dev_t targetDevice)
{
    const QByteArray number = QByteArray::number(++m_nextBackup);
    if (targetDevice == m_device) {
        return m_folder + '/' + number;
    }
    // A folder that is a mount point of its own: a rename cannot leave its file system.
    return folderOf(target) + "/.au-replaced-" + number;
}

void InstallTransaction::journal(const QList<Record>& records, bool flush)
{
    if (records.isEmpty()) {
        return;
    }
    QByteArray lines;
    for (const Record& record : records) {
        lines += lineOf(m_root, record);
    }
    writeJournal(lines, flush);
    m_records.append(records);
}

void InstallTransaction::keep(const QByteArray& path)
{
    const auto fail = [&path](const QString& reason) {
        throw FileWriteFailure(QStringLiteral("Cannot keep %1: %2").arg(QFile::decodeName(path), reason));
    };
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (errno != ENOENT) {
            fail(errnoText());
        }
        try {
            journal({{Entry::Added, path, {}, {}}});
        } catch (const FileInstallFailure& failure) {
            fail(failure.reason());
        }
        return;
    }
    const QByteArray backup = backupPathFor(path, st.st_dev);
    try {
        journal({{Entry::Kept, path, backup, {}}});
    } catch (const FileInstallFailure& failure) {
        fail(failure.reason());
    }
    // A second name for the same file costs nothing, and the rewrite replaces only the first name.
    if (::link(path.constData(), backup.constData()) == 0) {
        return;
    }
    QFile source(QFile::decodeName(path));
    if (!source.open(QIODevice::ReadOnly)) {
        fail(source.errorString());
    }
    const QByteArray content = source.readAll();
    const FileDescriptor out(::open(backup.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!out.valid()) {
        fail(errnoText());
    }
    for (qsizetype written = 0; written < content.size();) {
        const ssize_t put = ::write(out.get(), content.constData() + written,
                                    static_cast<std::size_t>(content.size() - written));
        if (put < 0 && errno != EINTR) {
            const int error = errno;
            static_cast<void>(::unlink(backup.constData()));
            errno = error;
            fail(errnoText());
        }
        written += std::max<ssize_t>(put, 0);
    }
    if (::fsync(out.get()) != 0) {
        const int error = errno;
        static_cast<void>(::unlink(backup.constData()));
        errno = error;
        fail(errnoText());
    }
    static_cast<void>(::fchown(out.get(), st.st_uid, st.st_gid));
}

void InstallTransaction::commit()
{
    // Every rename of the install reaches the disk before the line that makes it final.
    QSet<QByteArray> folders{m_folder};
    for (const Record& record : m_records) {
        if (record.entry == Entry::CreatedFolder) {
            folders.insert(folderOf(record.path));
        } else if (record.entry == Entry::Replaced || record.entry == Entry::Kept) {
            folders.insert(folderOf(record.backup));
            folders.insert(folderOf(record.path));
        } else if (record.entry == Entry::Added) {
            folders.insert(folderOf(record.path));
        }
    }
    for (const QByteArray& folder : folders) {
        syncPath(folder);
    }
    try {
        writeJournal(kCommitted.toByteArray() + '\n');
    } catch (const FileInstallFailure& failure) {
        throw FileWriteFailure(QStringLiteral("Cannot commit the install: %1: %2").arg(failure.path(), failure.reason()));
    }
    m_committed = true;
}

void InstallTransaction::finish()
{
    m_done = true;
    if (finishRecords(m_records, false, m_problems)) {
        removeJournal(m_root, m_folder, m_problems);
    }
}

bool InstallTransaction::rollback()
{
    m_done = true;
    if (!undoRecords(m_records, m_problems)) {
        return false;
    }
    removeJournal(m_root, m_folder, m_problems);
    return true;
}

InstallRecovery recoverInterruptedInstall(const QString& appDir)
{
    return recoverRoot(nativeRoot(appDir));
}

} // namespace au
