#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace au {

inline constexpr qsizetype kMaxValueBytes = 2047;
inline constexpr qsizetype kSectionNamesBufferBytes = 16384;

// The settings-file format of the product: "[section]" headers and "key=value" lines, in the ANSI code
// page. These functions take and return bytes; they never transcode. Names are matched without regard
// to ASCII letter case, the first section and the first key of a name win, as the Windows profile
// functions do.
class IniDocument {
public:
    struct Entry {
        QByteArray key;   // trimmed
        QByteArray value; // everything after the first "=", untouched
        int line = 0;     // counted from 1, as an editor shows it
    };
    struct Section {
        QByteArray name; // trimmed
        QList<Entry> entries;
    };

    [[nodiscard]] static IniDocument parse(QByteArrayView content);

    [[nodiscard]] const QList<Section>& sections() const { return m_sections; }

    // The section names in file order, as many as fit whole in a buffer of bufferBytes bytes in which
    // each name takes its length plus a terminator and the list ends with one more terminator.
    [[nodiscard]] QList<QByteArray> sectionNames(qsizetype bufferBytes = kSectionNamesBufferBytes) const;

    // The value as a reader sees it (trimmed, unquoted, at most 2047 bytes), or nothing when the
    // section or the key is missing.
    [[nodiscard]] std::optional<QByteArray> value(QByteArrayView section, QByteArrayView key) const;
    // The entry a reader of section and key gets, or null.
    [[nodiscard]] const Entry* entry(QByteArrayView section, QByteArrayView key) const;

    // For each section in file order, the section a reader of its name gets (the first of that name),
    // found in one pass: a manifest of thousands of sections is read in linear time.
    [[nodiscard]] QList<const Section*> sectionsAsRead() const;
    // The entry a reader of key gets in section, or null; its value as a reader sees it.
    [[nodiscard]] static const Entry* entryIn(const Section& section, QByteArrayView key);
    [[nodiscard]] static std::optional<QByteArray> valueIn(const Section& section, QByteArrayView key);

private:
    QList<Section> m_sections;
};

// A raw value as a reader sees it: blanks removed at both ends, then one pair of matching double or
// single quotation marks, then cut to 2047 bytes without splitting a two-byte character.
[[nodiscard]] QByteArray iniReadableValue(QByteArrayView raw);

// IniDocument::parse(content).sectionNames(bufferBytes).
[[nodiscard]] QList<QByteArray> iniSectionNames(QByteArrayView content,
                                                qsizetype bufferBytes = kSectionNamesBufferBytes);

// The content with key set to value: replaced where it stands, else added as the last line of its
// section, else added with a new section at the end. Every other byte stays as it was.
[[nodiscard]] QByteArray iniWithValue(QByteArrayView content, QByteArrayView section, QByteArrayView key,
                                      QByteArrayView value);

} // namespace au
