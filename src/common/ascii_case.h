#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace au {

// Raises the letters a to z only and leaves every other byte alone, which is how the product compares
// folder kinds ("bin", "Scripts") and file extensions ("sql").
inline QByteArray asciiUpper(QByteArrayView text)
{
    QByteArray result = text.toByteArray();
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

} // namespace au
