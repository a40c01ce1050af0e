#include "settings/ini_file.h"

#include "common/error.h"
#include "common/integer_text.h"
#include "settings/ini_format.h"
#include "settings/local_path.h"

#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace au {

IniFile::IniFile(QString path) : m_path(std::move(path)) {}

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
    if (::stat(native.constData(), &st) == 0) {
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
    }

    // QSaveFile writes beside the file, flushes it to disk, keeps the old file's permissions and
    // renames it over the old one only when everything was written.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        fail(out.errorString());
    }
    const QByteArray updated = iniWithValue(old, section, key, value);
    if (out.write(updated) != updated.size() || !out.commit()) {
        fail(out.errorString());
    }
}

void IniFile::writeInteger(QByteArrayView section, QByteArrayView key, std::int32_t value)
{
    writeString(section, key, QByteArray::number(value));
}

} // namespace au
