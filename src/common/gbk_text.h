#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace au {

// The product's files, names and database texts are bytes in Windows code page 936 (GBK). ICU's
// "GB2312" and "GB18030" converters reject or remap valid code-page-936 bytes, so only "GBK" is used.
[[nodiscard]] QString decodeGbk(QByteArrayView bytes);
[[nodiscard]] QByteArray encodeGbk(QStringView text);

// True when byte i of text is the lead byte of a two-byte GBK character, so that the next byte is
// its trail and must not be read as an ASCII letter or separator (trail bytes include '\' and letters).
[[nodiscard]] bool isGbkLeadByte(char byte);

// ASCII letters compared without regard to case, trail bytes of two-byte characters compared exactly.
[[nodiscard]] bool gbkEqualsIgnoreCase(QByteArrayView a, QByteArrayView b);
// The text with its ASCII letters in lower case, trail bytes untouched: two texts are equal by
// gbkEqualsIgnoreCase exactly when these are equal, so it can key a hash.
[[nodiscard]] QByteArray gbkFoldCase(QByteArrayView text);

} // namespace au
