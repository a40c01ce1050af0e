#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>

namespace au {

// A settings file reached by path. Creating one never fails, also for a missing file; nothing is locked
// or cached, so every read and every write goes to the file at that moment and several objects on one
// file always see each other's writes. Values are bytes in the file's code page and are never
// transcoded. The path follows the local path rules (either separator, names without regard to case).
class IniFile {
public:
    explicit IniFile(QString path);

    [[nodiscard]] const QString& path() const { return m_path; }

    // The value, or defaultValue when the file, the section or the key is missing. A key that is
    // present with an empty value reads as empty text.
    [[nodiscard]] QByteArray readString(QByteArrayView section, QByteArrayView key, QByteArrayView defaultValue) const;
    // The strict integer reading of the value, or defaultValue when it is missing, empty or not an
    // integer text.
    [[nodiscard]] std::int32_t readInteger(QByteArrayView section, QByteArrayView key, std::int32_t defaultValue) const;
    // The line of the file (counted from 1) that a read of section and key takes its value from; 0 when
    // the value is not in the file.
    [[nodiscard]] int lineOf(QByteArrayView section, QByteArrayView key) const;
    // The section names in file order, within the 16384-byte limit of the profile functions.
    void readSections(QList<QByteArray>& names) const;

    // Each write replaces the whole file through a temporary file and a rename, so a crash leaves the
    // old settings or the new ones, never half of a file that the product shares. Throws
    // FileWriteFailure naming the path when the file or its folder cannot be written, a file without
    // its owner's write bit included (the read-only attribute of the product's platform).
    void writeString(QByteArrayView section, QByteArrayView key, QByteArrayView value);
    void writeInteger(QByteArrayView section, QByteArrayView key, std::int32_t value);

private:
    [[nodiscard]] QByteArray content() const;

    QString m_path;
};

} // namespace au
