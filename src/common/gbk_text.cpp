#include "common/gbk_text.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>

namespace au {

namespace {

// Code page 936 keeps the bytes below 0x80 as ASCII. Most names and numbers the update handles are
// ASCII alone, and opening ICU's converter costs more than the text: a check prints and compares
// hundreds of thousands of them.
bool isAscii(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace

QString decodeGbk(QByteArrayView bytes)
{
    if (isAscii(bytes)) {
        return QString::fromLatin1(bytes);
    }
    QStringDecoder decoder("GBK");
    return decoder.decode(bytes);
}

QByteArray encodeGbk(QStringView text)
{
    if (isAscii(text)) {
        return text.toLatin1();
    }
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
}

bool isGbkLeadByte(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    return b >= 0x81 && b <= 0xFE;
}

bool gbkEqualsIgnoreCase(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (isGbkLeadByte(a[i]) && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) {
                return false;
            }
            ++i;
            continue;
        }
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

QByteArray gbkFoldCase(QByteArrayView text)
{
    QByteArray folded = text.toByteArray();
    for (qsizetype i = 0; i < folded.size(); ++i) {
        if (isGbkLeadByte(folded[i]) && i + 1 < folded.size()) {
            ++i;
        } else if (folded[i] >= 'A' && folded[i] <= 'Z') {
            folded[i] = static_cast<char>(folded[i] - 'A' + 'a');
        }
    }
    return folded;
}

} // namespace au
