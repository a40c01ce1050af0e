#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

namespace au {

using ScrambleKey = std::array<std::uint8_t, 8>;

// Reads the 16 hexadecimal digits of the scramble_key setting; nothing for any other text.
[[nodiscard]] std::optional<ScrambleKey> parseScrambleKey(QByteArrayView hex);

// Turns a scrambled settings value back into its bytes: each pair of hexadecimal digits (either case)
// gives one byte XOR the key byte of its position; a pair that is not two hexadecimal digits gives
// nothing but still uses up a key position; a last unpaired byte is ignored. Never fails.
[[nodiscard]] QByteArray DescrambleText(QByteArrayView text, const ScrambleKey& key);

// The inverse, as the deployment tool writes it: two upper-case hexadecimal digits per byte.
[[nodiscard]] QByteArray ScrambleText(QByteArrayView plain, const ScrambleKey& key);

} // namespace au
