#include "common/integer_text.h"

#include "common/error.h"

namespace au {
namespace {

int digitValue(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

struct Scan {
    bool negative = false;
    bool hex = false;
    std::uint32_t magnitude = 0; // value of the digits that fitted
    qsizetype digits = 0;        // how many digits fitted
    bool complete = false;       // every character after the prefix was a digit that fitted
};

// Reads as far as the text is an integer text; both readings are built on the same walk so that they
// cannot disagree about where a number ends.
Scan scan(QByteArrayView text)
{
    Scan result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == ' ') {
        ++i;
    }
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        result.hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        result.hex = true;
        i += 2;
    }
    const int base = result.hex ? 16 : 10;
    // Decimal texts must fit the signed range with their sign; hexadecimal ones fill all 32 bits.
    const std::uint64_t limit = result.hex ? 0xFFFFFFFFULL : (result.negative ? 0x80000000ULL : 0x7FFFFFFFULL);
    std::uint64_t value = 0;
    for (; i < n; ++i) {
        const int d = digitValue(text[i], base);
        if (d < 0) {
            break;
        }
        const std::uint64_t next = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (next > limit) {
            break;
        }
        value = next;
        ++result.digits;
    }
    result.magnitude = static_cast<std::uint32_t>(value);
    result.complete = i == n && result.digits > 0;
    return result;
}

} // namespace

std::optional<std::int32_t> strictInteger(QByteArrayView text)
{
    const Scan s = scan(text);
    if (!s.complete) {
        return std::nullopt;
    }
    // Unsigned negation gives the two's-complement pattern, so "-2147483648" and "-$80000000" both work.
    const std::uint32_t bits = s.negative ? (0U - s.magnitude) : s.magnitude;
    return static_cast<std::int32_t>(bits);
}

std::int32_t strictIntegerOrFail(QByteArrayView text)
{
    if (const auto value = strictInteger(text)) {
        return *value;
    }
    throw Failure(reason::kSetting,
                  AU_TR("integer", "'%1' is not a valid integer value").arg(QString::fromLatin1(text)));
}

std::int32_t lenientInteger(QByteArrayView text)
{
    if (const auto value = strictInteger(text)) {
        return *value;
    }
    return static_cast<std::int32_t>(scan(text).magnitude);
}

} // namespace au
