#include "settings/ini_file.h"

#include "common/error.h"
#include "common/integer_text.h"
#include "common/temporary_file.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "platform/unique_fd.h"
#include "settings/ini_format.h"
#include "settings/local_path.h"

#include <QFile>

#include <cerrno>

namespace au {

using platform::EntryInfo;
using platform::errnoMessage;
using platform::FileMode;
using platform::writeAll;

IniFile::IniFile(QString path)
    : m_path(std::move(path))
{
}

QByteArray IniFile::content() const
{
    QFile file(resolveLocalPath(m_path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

QByteArray IniFile::readString(QByteArrayView section, QByteArrayView key, QByteArrayView defaultValue) const
{
    const auto value = IniDocument::parse(content()).value(section, key);
    return value ? *value : defaultValue.toByteArray();
}

std::int32_t IniFile::readInteger(QByteArrayView section, QByteArrayView key, std::int32_t defaultValue) const
{
    const auto value = IniDocument::parse(content()).value(section, key);
    if (!value) {
        return defaultValue;
    }
    return strictInteger(*value).value_or(defaultValue);
}

int IniFile::lineOf(QByteArrayView section, QByteArrayView key) const
{
    const IniDocument document = IniDocument::parse(content());
    const IniDocument::Entry* entry = document.entry(section, key);
    return entry != nullptr ? entry->line : 0;
}

void IniFile::readSections(QList<QByteArray>& names) const
{
    names = iniSectionNames(content());
}

namespace {

[[noreturn]] void failWrite(const QString& path, const Message& reason)
{
    throw FileWriteFailure(reason::kDisk, AU_TR("settings", "Cannot write %1: %2").arg(path).arg(reason));
}

// The settings file as it stands before a write: whether it exists, its content, and whose it is (its
// own owner, group and bits; for a new file its folder's owner and group, and no bits).
struct CurrentFile {
    bool existed = false;
    EntryInfo status;
    QByteArray content;
};

CurrentFile readCurrent(const QString& path, const QByteArray& native)
{
    CurrentFile current;
    current.status = platform::resolvedEntryAtPath(native);
    current.existed = current.status.exists();
    if (current.existed) {
        if (current.status.kind == EntryInfo::Kind::Folder) {
            failWrite(path, AU_TR("settings", "it is a folder"));
        }
        // Root may write anything, so the write bit is tested itself: a read-only settings file
        // stays read-only for every user, as on the product's platform.
        if (!current.status.mode.hasAny(FileMode::kOwnerWrite)) {
            failWrite(path, AU_TR("settings", "the file is read-only"));
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            failWrite(path, Message::plain(file.errorString()));
        }
        current.content = file.readAll();
        return current;
    }
    // A new settings file belongs to whoever owns its folder, as the product's files do.
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray folder = slash < 0    ? QByteArrayLiteral(".")
                              : slash == 0 ? QByteArrayLiteral("/")
                                           : native.left(slash);
    current.status = platform::resolvedEntryAtPath(folder);
    if (!current.status.exists()) {
        failWrite(path, errnoMessage(errno));
    }
    current.status.mode = FileMode();
    return current;
}

// Gives the replacement the owner, group and bits of the file it replaces; a new file keeps the bits
// the umask gave it.
void takeOwnerAndMode(const TemporaryFile& out, const CurrentFile& current, const QString& path)
{
    const EntryInfo& wanted = current.status;
    EntryInfo created = platform::infoOf(out.fd());
    if (!created.exists()) {
        failWrite(path, errnoMessage(errno));
    }
    FileMode mode = current.existed ? wanted.mode : created.mode;
    if (created.ownership() != wanted.ownership()) {
        static_cast<void>(platform::setOwnerOf(out.fd(), wanted.ownership()));
        created = platform::infoOf(out.fd());
        if (!created.exists()) {
            failWrite(path, errnoMessage(errno));
        }
        if (created.ownership() != wanted.ownership()) {
            // Kept by the rights of this process instead of its owner's: no set-ID bit may survive.
            mode = mode.without(FileMode::kSetUserId | FileMode::kSetGroupId);
        }
    }
    if (created.mode != mode) {
        if (const int error = platform::setModeOf(out.fd(), mode); error != 0) {
            failWrite(path, errnoMessage(error));
        }
    }
}

} // namespace

void IniFile::writeString(QByteArrayView section, QByteArrayView key, QByteArrayView value)
{
    const QString path = resolveLocalPath(m_path);
    const QByteArray native = QFile::encodeName(path);
    const CurrentFile current = readCurrent(path, native);

    // The new content goes to a file beside the old one, reaches the disk, gets the old file's owner,
    // group and bits, and only then is renamed over it: the product that shares the file finds the old
    // settings or the new ones, readable by the same users as before.
    // Created with 0666 so that the process's umask decides the bits of a new settings file, as it would
    // for any new file. Removed again unless it became the settings file.
    TemporaryFile out = TemporaryFile::createBeside(native, FileMode(0666));
    if (!out.valid()) {
        failWrite(path, errnoMessage(errno));
    }
    const QByteArray updated = iniWithValue(current.content, section, key, value);
    if (const int error = writeAll(out.fd(), updated); error != 0) {
        failWrite(path, errnoMessage(error));
    }
    takeOwnerAndMode(out, current, path);
    if (const int error = platform::flushFile(out.fd()); error != 0) {
        failWrite(path, errnoMessage(error));
    }
    if (const int error = platform::renamePath(out.path(), native); error != 0) {
        failWrite(path, errnoMessage(error));
    }
    out.commit();
}

void IniFile::writeInteger(QByteArrayView section, QByteArrayView key, std::int32_t value)
{
    writeString(section, key, QByteArray::number(value));
}

} // namespace au
