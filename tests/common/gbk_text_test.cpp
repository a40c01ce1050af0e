#include "common/gbk_text.h"

#include <QList>
#include <QStringDecoder>
#include <QStringEncoder>

#include <gtest/gtest.h>

namespace {

using au::decodeGbk;
using au::encodeGbk;

QString icuDecoded(QByteArrayView bytes)
{
    QStringDecoder decoder("GBK");
    return decoder.decode(bytes);
}

QByteArray icuEncoded(QStringView text)
{
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
}

// Every byte below 0x80 alone and inside a name reads as ICU's GBK converter reads it, control bytes
// and the NUL included; a name with a two-byte character next to ASCII still goes through ICU.
TEST(GbkText, AsciiAndTwoByteNamesReadAsTheConverterReadsThem)
{
    for (int byte = 0; byte < 0x80; ++byte) {
        const QByteArray name = QByteArray("data/") + static_cast<char>(byte) + QByteArray("1.dat");
        EXPECT_EQ(decodeGbk(name), icuDecoded(name)) << byte;
        EXPECT_EQ(encodeGbk(decodeGbk(name)), icuEncoded(icuDecoded(name))) << byte;
    }
    const QList<QByteArray> names = {
        QByteArray(),
        QByteArray("scripts\\3.sql"),
        QByteArray("data/\xc9\xfd\xbc\xb6.dat"), // 升级
        QByteArray("\x80"),                      // the euro sign of code page 936, or what ICU makes of it
        QByteArray("a\xff"),                     // a lead byte without its trail
        QByteArray("\xd2\x5c"),                  // a trail byte that is ASCII's backslash
    };
    for (const QByteArray& name : names) {
        EXPECT_EQ(decodeGbk(name), icuDecoded(name)) << name.toHex().toStdString();
        EXPECT_EQ(encodeGbk(decodeGbk(name)), icuEncoded(icuDecoded(name))) << name.toHex().toStdString();
    }
    EXPECT_EQ(decodeGbk("\xc9\xfd\xbc\xb6"), QStringLiteral(u"升级"));
    EXPECT_EQ(encodeGbk(u"升级 1.sql"), QByteArray("\xc9\xfd\xbc\xb6 1.sql"));
    EXPECT_EQ(encodeGbk(u"\u00e9"), icuEncoded(u"\u00e9")); // Latin-1 but not ASCII: never taken as one byte
}

} // namespace
