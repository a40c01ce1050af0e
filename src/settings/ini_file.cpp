#include "settings/ini_file.h"

#include "common/errno_text.h"
#include "common/error.h"
#include "common/integer_text.h"
#include "common/temporary_file.h"
#include "common/unique_fd.h"
#include "settings/ini_format.h"
#include "settings/local_path.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace au {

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

void IniFile::readSections(QList<QByteArray>& names) const
{
    names = iniSectionNames(content());
}

void IniFile::writeString(QByteArrayView section, QByteArrayView key, QByteArrayView value)
{
    const QString path = resolveLocalPath(m_path);
    const auto fail = [&path](const QString& reason) {
        throw FileWriteFailure(QStringLiteral("Cannot write %1: %2").arg(path, reason));
    };

    QByteArray old;
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    const bool existed = ::stat(native.constData(), &st) == 0;
    if (existed) {
        if (S_ISDIR(st.st_mode)) {
            fail(QStringLiteral("it is a folder"));
        }
        // Root may write anything, so the write bit is tested itself: a read-only settings file
        // stays read-only for every user, as on the product's platform.
        if ((st.st_mode & S_IWUSR) == 0) {
            fail(QStringLiteral("the file is read-only"));
        }
        QFile current(path);
        if (!current.open(QIODevice::ReadOnly)) {
            fail(current.errorString());
        }
        old = current.readAll();
    } else {
        // A new settings file belongs to whoever owns its folder, as the product's files do.
        const qsizetype slash = native.lastIndexOf('/');
        const QByteArray folder = slash < 0    ? QByteArrayLiteral(".")
                                  : slash == 0 ? QByteArrayLiteral("/")
                                               : native.left(slash);
        if (::stat(folder.constData(), &st) != 0) {
            fail(errnoText());
        }
        st.st_mode = 0;
    }

    // The new content goes to a file beside the old one, reaches the disk, gets the old file's owner,
    // group and bits, and only then is renamed over it: the product that shares the file finds the old
    // settings or the new ones, readable by the same users as before.
    // Created with 0666 so that the process's umask decides the bits of a new settings file, as it would
    // for any new file. Removed again unless it became the settings file.
    TemporaryFile out = TemporaryFile::createBeside(native, 0666);
    if (!out.valid()) {
        fail(errnoText());
    }
    const QByteArray updated = iniWithValue(old, section, key, value);
    if (const int error = writeAll(out.fd(), updated); error != 0) {
        fail(errnoText(error));
    }
    struct stat created {};
    if (::fstat(out.fd(), &created) != 0) {
        fail(errnoText());
    }
    mode_t mode = existed ? (st.st_mode & 07777) : (created.st_mode & 07777);
    if (created.st_uid != st.st_uid || created.st_gid != st.st_gid) {
        static_cast<void>(::fchown(out.fd(), st.st_uid, st.st_gid));
        if (::fstat(out.fd(), &created) != 0) {
            fail(errnoText());
        }
        if (created.st_uid != st.st_uid || created.st_gid != st.st_gid) {
            // Kept by the rights of this process instead of its owner's: no set-ID bit may survive.
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
    }
    if ((created.st_mode & 07777) != mode && ::fchmod(out.fd(), mode) != 0) {
        fail(errnoText());
    }
    if (::fsync(out.fd()) != 0) {
        fail(errnoText());
    }
    if (::rename(out.path().constData(), native.constData()) != 0) {
        fail(errnoText());
    }
    out.commit();
}

void IniFile::writeInteger(QByteArrayView section, QByteArrayView key, std::int32_t value)
{
    writeString(section, key, QByteArray::number(value));
}

} // namespace au
