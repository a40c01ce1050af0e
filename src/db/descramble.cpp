#include "db/descramble.h"

#include "common/hex_digit.h"

namespace au {

std::optional<ScrambleKey> parseScrambleKey(QByteArrayView hex)
{
    if (hex.size() != 16) {
        return std::nullopt;
    }
    ScrambleKey key{};
    for (qsizetype i = 0; i < 8; ++i) {
        const int high = hexDigitValue(hex[2 * i]);
        const int low = hexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

QByteArray DescrambleText(QByteArrayView text, const ScrambleKey& key)
{
    QByteArray result;
    result.reserve(text.size() / 2);
    std::size_t position = 0;
    for (qsizetype k = 0; k + 1 < text.size(); k += 2) {
        const int high = hexDigitValue(text[k]);
        const int low = hexDigitValue(text[k + 1]);
        if (high >= 0 && low >= 0) {
            result.append(static_cast<char>((high * 16 + low) ^ key[position]));
        }
        position = (position + 1) % key.size();
    }
    return result;
}

QByteArray ScrambleText(QByteArrayView plain, const ScrambleKey& key)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    QByteArray result;
    result.reserve(plain.size() * 2);
    for (qsizetype i = 0; i < plain.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(plain[i]) ^
                                                 key[static_cast<std::size_t>(i) % key.size()]);
        result.append(digits[b >> 4]).append(digits[b & 0x0F]);
    }
    return result;
}

} // namespace au
