#include "install/install_transaction.h"

#include "common/error.h"
#include "install/install_file.h"
#include "install/opened_folders.h"
#include "settings/local_path.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>

namespace au {
namespace {

using platform::EntryInfo;
using platform::FileMode;
using platform::Folder;
using platform::OpenMode;
using platform::PathFailure;
using platform::UniqueFd;

const QByteArray kFolder = kInstallFolderName;
const QByteArray kJournal = kFolder + "/journal";
constexpr QByteArrayView kHeader = "autoupdate-install 1";
constexpr QByteArrayView kCommitted = "commit";
// The temporary files of InstallBatch beside a target (six random characters follow).
constexpr QByteArrayView kPendingPrefix = ".au-install-";
constexpr qsizetype kPendingNameLength = 18;

QByteArray folderOf(const QByteArray& name)
{
    const qsizetype slash = name.lastIndexOf('/');
    return slash < 0 ? QByteArray() : name.left(slash);
}

bool exists(const Folder& folder, const QByteArray& name)
{
    return folder.entry(name).exists();
}

// Journal lines name paths relative to the installation folder, so that a moved installation still
// recovers; "*" stands for no path. Every byte that could end a field or a line is percent-encoded,
// and so is "*".
QByteArray encodePath(const QByteArray& name)
{
    return name.isEmpty() ? QByteArrayLiteral("*") : name.toPercentEncoding("/");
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

QByteArray lineOf(const InstallTransaction::Record& record)
{
    QByteArray line = tagOf(record.entry);
    line += ' ' + encodePath(record.path);
    if (record.entry == InstallTransaction::Entry::Replaced || record.entry == InstallTransaction::Entry::Kept) {
        line += ' ' + encodePath(record.backup);
    }
    if (record.entry == InstallTransaction::Entry::Replaced || record.entry == InstallTransaction::Entry::Added) {
        line += ' ' + encodePath(record.staged);
    }
    return line + '\n';
}

struct ParsedJournal {
    bool valid = false;
    bool committed = false;
    // A path of the journal that does not lie below the installation, as it stands in the journal.
    QByteArray outside;
    QList<InstallTransaction::Record> records;
};

// Only whole lines count: a line that the process did not finish writing never announced a change
// that was made, since every change waits for its line.
ParsedJournal parseJournal(const QByteArray& text)
{
    ParsedJournal parsed;
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // the text after the last line feed, empty when the journal ends whole
    if (lines.isEmpty() || lines.front() != kHeader) {
        return parsed;
    }
    // This program writes only names below the installation; anything else is somebody's forgery,
    // and acting on it would move files wherever it says.
    const auto decode = [&parsed](const QByteArray& field, bool optional) -> std::optional<QByteArray> {
        if (optional && field == "*") {
            return QByteArray();
        }
        const QByteArray name = QByteArray::fromPercentEncoding(field);
        if (!Folder::isBeneath(name)) {
            parsed.outside = name;
            return std::nullopt;
        }
        return name;
    };
    using Entry = InstallTransaction::Entry;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        const QByteArray& tag = fields.front();
        InstallTransaction::Record record{};
        if (tag == kCommitted && fields.size() == 1) {
            parsed.committed = true;
            continue;
        }
        std::optional<QByteArray> backup = QByteArray();
        std::optional<QByteArray> staged = QByteArray();
        if (tag == "mkdir" && fields.size() == 2) {
            record.entry = Entry::CreatedFolder;
        } else if (tag == "dir" && fields.size() == 2) {
            record.entry = Entry::UsedFolder;
        } else if (tag == "replace" && fields.size() == 4) {
            record.entry = Entry::Replaced;
            backup = decode(fields[2], false);
            staged = decode(fields[3], true);
        } else if (tag == "new" && fields.size() == 3) {
            record.entry = Entry::Added;
            staged = decode(fields[2], true);
        } else if (tag == "keep" && fields.size() == 3) {
            record.entry = Entry::Kept;
            backup = decode(fields[2], false);
        } else {
            return parsed; // not written by this program: nothing is guessed
        }
        // The installation folder itself is a folder the install uses too, written as "*".
        const std::optional<QByteArray> path = decode(fields[1], record.entry == Entry::UsedFolder);
        if (!path || !backup || !staged) {
            return parsed;
        }
        record.path = *path;
        record.backup = *backup;
        record.staged = *staged;
        parsed.records.append(record);
    }
    parsed.valid = true;
    return parsed;
}

// Removes the temporary files that an install killed in the middle of a copy left in folder.
void removePendingFiles(const Folder& installation, const QByteArray& folder)
{
    for (const platform::FolderEntry& entry : installation.entries(folder)) {
        const QByteArrayView name(entry.name);
        if (entry.kind == EntryInfo::Kind::File && name.startsWith(kPendingPrefix) &&
            name.size() == kPendingNameLength) {
            static_cast<void>(installation.remove(folder.isEmpty() ? entry.name : folder + '/' + entry.name));
        }
    }
}

// Puts a replaced or kept file back from its backup; a missing backup means the old file was never
// moved and is still in its place.
void undoMove(const Folder& installation, const InstallTransaction::Record& record, QSet<QByteArray>& changedFolders)
{
    const EntryInfo backup = installation.entry(record.backup);
    if (!backup.exists()) {
        return;
    }
    const EntryInfo installed = installation.entry(record.path);
    if (!record.staged.isEmpty() && installed.exists() && !installed.sameEntry(backup)) {
        // The staged file goes back where it came from; if it cannot, the rename below
        // replaces it, which is all that matters for the installation.
        try {
            installation.rename(record.path, record.staged);
        } catch (const PathFailure&) {
        }
    }
    // A kept file that is still the installed one (its second name, nothing rewrote it) only
    // loses the second name; a rename between two names of one file would change nothing.
    if (backup.sameEntry(installation.entry(record.path))) {
        static_cast<void>(installation.remove(record.backup));
    } else {
        installation.rename(record.backup, record.path);
    }
    changedFolders.insert(folderOf(record.path));
    changedFolders.insert(folderOf(record.backup));
}

// Takes an added file away again: back to where it was staged, or removed.
void undoAdded(const Folder& installation, const InstallTransaction::Record& record, QSet<QByteArray>& changedFolders)
{
    if (!exists(installation, record.path)) {
        return;
    }
    bool movedBack = false;
    if (!record.staged.isEmpty()) {
        try {
            installation.rename(record.path, record.staged);
            movedBack = true;
        } catch (const PathFailure&) {
        }
    }
    if (!movedBack) {
        static_cast<void>(installation.remove(record.path));
    }
    changedFolders.insert(folderOf(record.path));
}

void undoRecord(const Folder& installation, const InstallTransaction::Record& record, QSet<QByteArray>& changedFolders)
{
    using Entry = InstallTransaction::Entry;
    switch (record.entry) {
    case Entry::Replaced:
    case Entry::Kept:
        undoMove(installation, record, changedFolders);
        break;
    case Entry::Added:
        undoAdded(installation, record, changedFolders);
        break;
    case Entry::UsedFolder:
        if (installation.entry(record.path).kind == EntryInfo::Kind::Folder) {
            removePendingFiles(installation, record.path);
        }
        break;
    case Entry::CreatedFolder:
        if (installation.entry(record.path).kind == EntryInfo::Kind::Folder) {
            removePendingFiles(installation, record.path);
            // A folder that somebody else has put something in meanwhile stays, with that content.
            if (installation.removeFolder(record.path)) {
                changedFolders.insert(folderOf(record.path));
            }
        }
        break;
    case Entry::Committed:
        break;
    }
}

// Undoes records in reverse order. Every step looks at what is there, so it is right after a kill at
// any point, also in the middle of an earlier undo. False when a replaced file could not be put back or
// a new file not removed.
bool undoRecords(const Folder& installation, const QList<InstallTransaction::Record>& records, QStringList& problems)
{
    bool whole = true;
    QSet<QByteArray> changedFolders;
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        try {
            undoRecord(installation, *it, changedFolders);
        } catch (const PathFailure& failure) {
            problems.append(failure.text());
            whole = false;
        }
    }
    for (const QByteArray& folder : changedFolders) {
        installation.sync(folder);
    }
    return whole;
}

bool finishRecords(const Folder& installation, const QList<InstallTransaction::Record>& records, bool sweep,
                   QStringList& problems)
{
    using Entry = InstallTransaction::Entry;
    bool whole = true;
    OpenedFolders folders;
    for (const InstallTransaction::Record& record : records) {
        try {
            if (record.entry == Entry::Replaced || record.entry == Entry::Kept) {
                static_cast<void>(folders.remove(installation, record.backup));
            } else if (sweep && (record.entry == Entry::UsedFolder || record.entry == Entry::CreatedFolder) &&
                       installation.entry(record.path).kind == EntryInfo::Kind::Folder) {
                removePendingFiles(installation, record.path);
            }
        } catch (const PathFailure& failure) {
            problems.append(failure.text());
            whole = false;
        }
    }
    return whole;
}

// Removes the journal, then the transaction's folder, which holds nothing else by now.
void removeJournal(const Folder& installation, QStringList& problems)
{
    try {
        static_cast<void>(installation.remove(kJournal));
    } catch (const PathFailure& failure) {
        problems.append(failure.text());
        return;
    }
    static_cast<void>(installation.removeFolder(kFolder));
    installation.sync();
}

QByteArray nativeRoot(const QString& appDir)
{
    QByteArray root = QFile::encodeName(resolveLocalPath(appDir));
    while (root.size() > 1 && root.endsWith('/')) {
        root.chop(1);
    }
    return root;
}

QByteArray readAll(int fd)
{
    QByteArray text;
    char buffer[65536];
    for (;;) {
        const std::int64_t got = platform::readSome(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            return text;
        }
        text.append(buffer, got);
    }
}

// A settings file is rewritten through a temporary file beside it (its name, ".au-" and a few letters)
// that is then renamed over it; a kill in between leaves that temporary file, which nothing else would
// ever remove. Recovery runs under the installation's lock, so no write of this program is under way.
void removeInterruptedSettingsWrites(const Folder& installation)
{
    const auto isMark = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
    try {
        for (const platform::FolderEntry& entry : installation.entries()) {
            const qsizetype mark = entry.name.lastIndexOf(".au-");
            const QByteArray letters = mark > 0 ? entry.name.mid(mark + 4) : QByteArray();
            if (entry.kind != EntryInfo::Kind::File || letters.isEmpty() ||
                !std::all_of(letters.begin(), letters.end(), isMark) ||
                installation.entry(entry.name.left(mark)).kind != EntryInfo::Kind::File) {
                continue;
            }
            static_cast<void>(installation.remove(entry.name));
        }
    } catch (const PathFailure&) {
        // A leftover that cannot be removed harms nothing: the settings file itself is whole.
    }
}

InstallRecovery recoverFolder(const Folder& installation)
{
    InstallRecovery recovery;
    const auto failed = [&recovery](const QString& problem) {
        recovery.action = InstallRecovery::Action::Failed;
        recovery.problems.append(problem);
        return recovery;
    };
    try {
        const EntryInfo folder = installation.entry(kFolder);
        if (!folder.exists()) {
            return recovery;
        }
        if (folder.kind != EntryInfo::Kind::Folder) {
            return failed(QStringLiteral("%1: not a folder of this program (links are never followed); look at it, "
                                         "then remove it to let updates run again")
                              .arg(installation.textOf(kFolder)));
        }
        if (!exists(installation, kJournal)) {
            // A folder without a journal is what a kill between the journal's removal and the folder's
            // leaves, or a kill before the journal's first line: nothing of it is in use.
            static_cast<void>(installation.removeFolder(kFolder));
            return recovery;
        }
        const UniqueFd journal = installation.openFile(kJournal, OpenMode::Read | OpenMode::NonBlocking);
        if (platform::infoOf(journal.get()).kind != EntryInfo::Kind::File) {
            return failed(QStringLiteral("%1: not a journal of this program").arg(installation.textOf(kJournal)));
        }
        const QByteArray text = readAll(journal.get());
        const ParsedJournal parsed = parseJournal(text);
        if (!parsed.valid) {
            // A journal cut off before its first line announced nothing; anything else is not ours.
            if (text.size() <= kHeader.size() && QByteArrayView(kHeader).startsWith(text)) {
                removeJournal(installation, recovery.problems);
                return recovery;
            }
            if (!parsed.outside.isNull()) {
                return failed(QStringLiteral("%1: names %2, which is not a path below the installation: this journal "
                                             "was not written by autoupdate and nothing of it was done; check the "
                                             "installation, then remove the journal to let updates run again")
                                  .arg(installation.textOf(kJournal), QFile::decodeName(parsed.outside)));
            }
            return failed(QStringLiteral("%1: not a journal of this program").arg(installation.textOf(kJournal)));
        }
        const bool whole = parsed.committed ? finishRecords(installation, parsed.records, true, recovery.problems)
                                            : undoRecords(installation, parsed.records, recovery.problems);
        if (!whole) {
            recovery.action = InstallRecovery::Action::Failed;
            return recovery;
        }
        removeJournal(installation, recovery.problems);
        recovery.action = parsed.committed ? InstallRecovery::Action::Finished : InstallRecovery::Action::Undone;
    } catch (const PathFailure& failure) {
        return failed(failure.text());
    }
    return recovery;
}

} // namespace

InstallTransaction::InstallTransaction(const platform::Folder& installation)
    : m_folder(&installation)
{
    open();
}

InstallTransaction::InstallTransaction(const QByteArray& root)
    : m_folder(nullptr)
{
    try {
        m_ownFolder.emplace(Folder::open(root));
    } catch (const PathFailure& failure) {
        throw FileWriteFailure(
            reason::kInstall,
            AU_TR("install", "Cannot start the install in %1: %2").arg(QFile::decodeName(root)).arg(failure.reason()));
    }
    m_folder = &*m_ownFolder;
    open();
}

void InstallTransaction::open()
{
    const auto fail = [this](const Message& reason) {
        throw FileWriteFailure(
            reason::kInstall,
            AU_TR("install", "Cannot start the install in %1: %2").arg(m_folder->textOf({})).arg(reason));
    };
    const InstallRecovery earlier = recoverFolder(*m_folder);
    if (earlier.action == InstallRecovery::Action::Failed) {
        fail(Message::plain(earlier.problems.join(QStringLiteral("; "))));
    }
    const EntryInfo root = m_folder->info();
    m_rootOwner = root.ownership();
    m_device = root.device;
    try {
        if (m_folder->makeFolder(kFolder, FileMode(0700))) {
            // Only a privileged process can give it away; anybody else made it as the owner already.
            try {
                m_folder->changeOwner(kFolder, m_rootOwner);
            } catch (const PathFailure&) {
            }
        }
        m_journal = m_folder->openFile(
            kJournal, OpenMode::Write | OpenMode::Create | OpenMode::Truncate | OpenMode::Append, FileMode(0600));
    } catch (const PathFailure& failure) {
        fail(failure.message());
    }
    try {
        writeJournal(kHeader.toByteArray() + '\n');
    } catch (const FileInstallFailure& failure) {
        m_journal.reset();
        static_cast<void>(m_folder->remove(kJournal));
        static_cast<void>(m_folder->removeFolder(kFolder));
        fail(failure.reason());
    }
    m_folder->sync(kFolder);
    m_folder->sync();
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
}

QByteArray InstallTransaction::relativeOf(const QByteArray& path) const
{
    const QByteArray prefix = m_folder->path() + '/';
    if (!path.startsWith(prefix)) {
        return {};
    }
    const QByteArray name = path.mid(prefix.size());
    return Folder::isBeneath(name) ? name : QByteArray();
}

void InstallTransaction::writeJournal(const QByteArray& lines, bool flush)
{
    const std::int64_t before = platform::seekToEnd(m_journal.get());
    const auto failWith = [this, before](int error) {
        // A line cut short must not sit in front of the next one.
        if (before >= 0) {
            static_cast<void>(platform::truncateTo(m_journal.get(), before));
        }
        throw FileInstallFailure(m_folder->textOf(kJournal), platform::errnoMessage(error));
    };
    if (const int error = platform::writeAll(m_journal.get(), lines); error != 0) {
        failWith(error);
    }
    if (flush) {
        if (const int error = platform::flushFileData(m_journal.get()); error != 0) {
            failWith(error);
        }
    }
}

void InstallTransaction::ensureFolder(const QByteArray& folder)
{
    const EntryInfo info = m_folder->entry(folder);
    if (info.kind == EntryInfo::Kind::Folder) {
        return;
    }
    if (info.exists()) {
        throw FileInstallFailure(m_folder->textOf(folder),
                                 info.kind == EntryInfo::Kind::Link
                                     ? AU_TR("install", "a symbolic link stands where the folder would go; links "
                                                        "are never followed")
                                     : AU_TR("install", "a file stands where the folder would go"));
    }
    const QByteArray parent = folderOf(folder);
    if (!parent.isEmpty()) {
        ensureFolder(parent);
    }
    journal({{Entry::CreatedFolder, folder, {}, {}}}, false);
    try {
        static_cast<void>(m_folder->makeFolder(folder));
        const Folder created = m_folder->folder(folder);
        applyOwnerAndMode(created.path(), created.fd(), m_rootOwner, created.info().mode);
    } catch (const PathFailure& failure) {
        throw FileInstallFailure(failure.path(), failure.reason());
    }
}

QByteArray InstallTransaction::backupPathFor(const QByteArray& target, std::uint64_t targetDevice)
{
    const QByteArray number = QByteArray::number(++m_nextBackup);
    if (targetDevice == m_device) {
        return kFolder + '/' + number;
    }
    // A folder that is a mount point of its own: a rename cannot leave its file system.
    const QByteArray folder = folderOf(target);
    return (folder.isEmpty() ? QByteArray() : folder + '/') + ".au-replaced-" + number;
}

void InstallTransaction::journal(const QList<Record>& records, bool flush)
{
    if (records.isEmpty()) {
        return;
    }
    QByteArray lines;
    for (const Record& record : records) {
        lines += lineOf(record);
    }
    writeJournal(lines, flush);
    m_records.append(records);
}

void InstallTransaction::keep(const QByteArray& name)
{
    // A native path below the installation is taken as its name there.
    const QByteArray path = name.startsWith('/') ? relativeOf(name) : name;
    const auto fail = [this, &path](const Message& reason) {
        throw FileWriteFailure(reason::kInstall,
                               AU_TR("install", "Cannot keep %1: %2").arg(m_folder->textOf(path)).arg(reason));
    };
    if (!Folder::isBeneath(path)) {
        throw FileWriteFailure(reason::kPath,
                               AU_TR("install", "Cannot keep %1: it is not a file below the installation %2")
                                   .arg(QFile::decodeName(name), m_folder->textOf({})));
    }
    try {
        const EntryInfo info = m_folder->entry(path);
        if (!info.exists()) {
            journal({{Entry::Added, path, {}, {}}});
            return;
        }
        if (info.kind != EntryInfo::Kind::File) {
            fail(AU_TR("install", "not a regular file; links are never followed"));
        }
        const QByteArray backup = backupPathFor(path, info.device);
        journal({{Entry::Kept, path, backup, {}}});
        // A second name for the same file costs nothing, and the rewrite replaces only the first name.
        try {
            m_folder->link(path, backup);
            return;
        } catch (const PathFailure&) {
        }
        const UniqueFd source = m_folder->openFile(path, OpenMode::Read | OpenMode::NonBlocking);
        const QByteArray content = readAll(source.get());
        const UniqueFd out = m_folder->openFile(backup, OpenMode::Write | OpenMode::CreateNew, info.mode);
        int error = platform::writeAll(out.get(), content);
        if (error == 0) {
            error = platform::flushFile(out.get());
        }
        if (error != 0) {
            const Message reason = platform::errnoMessage(error);
            static_cast<void>(m_folder->remove(backup));
            fail(reason);
        }
        static_cast<void>(platform::setOwnerOf(out.get(), info.ownership()));
    } catch (const FileInstallFailure& failure) {
        fail(failure.reason());
    } catch (const PathFailure& failure) {
        fail(failure.reason());
    }
}

void InstallTransaction::commit()
{
    // Every rename of the install reaches the disk before the line that makes it final.
    QSet<QByteArray> folders{kFolder};
    for (const Record& record : m_records) {
        if (record.entry == Entry::Replaced || record.entry == Entry::Kept) {
            folders.insert(folderOf(record.backup));
            folders.insert(folderOf(record.path));
        } else if (record.entry == Entry::CreatedFolder || record.entry == Entry::Added) {
            folders.insert(folderOf(record.path));
        }
    }
    for (const QByteArray& folder : folders) {
        m_folder->sync(folder);
    }
    try {
        writeJournal(kCommitted.toByteArray() + '\n');
    } catch (const FileInstallFailure& failure) {
        throw FileWriteFailure(
            reason::kInstall,
            AU_TR("install", "Cannot commit the install: %1: %2").arg(failure.path()).arg(failure.reason()));
    }
    m_committed = true;
}

void InstallTransaction::finish()
{
    m_done = true;
    if (finishRecords(*m_folder, m_records, false, m_problems)) {
        removeJournal(*m_folder, m_problems);
    }
}

bool InstallTransaction::rollback()
{
    m_done = true;
    if (!undoRecords(*m_folder, m_records, m_problems)) {
        return false;
    }
    removeJournal(*m_folder, m_problems);
    return true;
}

InstallRecovery recoverInterruptedInstall(const platform::Folder& installation)
{
    removeInterruptedSettingsWrites(installation);
    return recoverFolder(installation);
}

InstallRecovery recoverInterruptedInstall(const QString& appDir)
{
    try {
        return recoverInterruptedInstall(Folder::open(nativeRoot(appDir)));
    } catch (const PathFailure& failure) {
        InstallRecovery recovery;
        if (failure.error() != ENOENT) {
            recovery.action = InstallRecovery::Action::Failed;
            recovery.problems.append(failure.text());
        }
        return recovery;
    }
}

} // namespace au
