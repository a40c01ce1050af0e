#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <ostream>

// GoogleTest prints values it cannot format as raw bytes; these show Qt's texts as texts, so that a
// failed comparison of captions, paths or status lines can be read. They live in the global namespace
// because Qt's types do.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    *out << '"';
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && c != '\\' && c != '"') {
            *out << c;
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            *out << "\\x" << digits[b >> 4] << digits[b & 0x0F];
        }
    }
    *out << '"';
}

template <typename T> void PrintTo(const QList<T>& list, std::ostream* out)
{
    *out << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        *out << (i == 0 ? "" : ", ");
        PrintTo(list[i], out);
    }
    *out << '}';
}
