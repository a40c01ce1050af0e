#pragma once

#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace au {

// The integer text of the product's files: optional leading spaces, an optional sign, then decimal
// digits that fit in 32 signed bits, or hexadecimal digits after "$", "x", "X", "0x" or "0X" that fit
// in 32 bits (kept as a signed pattern), and nothing after the digits.
[[nodiscard]] std::optional<std::int32_t> strictInteger(QByteArrayView text);

// The strict reading where a text must be an integer (a version label read back, for one): throws
// Failure naming the text when it is not one.
[[nodiscard]] std::int32_t strictIntegerOrFail(QByteArrayView text);

// Never fails: an integer text gives its value; any other text gives the value of the digits read
// before the first character that does not fit, without the sign, and 0 when no digit was read.
[[nodiscard]] std::int32_t lenientInteger(QByteArrayView text);

} // namespace au
