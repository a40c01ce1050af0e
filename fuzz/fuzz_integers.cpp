#include "common/integer_text.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The two readings agree on integer texts, and a plain decimal text reads as the standard library
// reads it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto strict = au::strictInteger(text);
    const std::int32_t lenient = au::lenientInteger(text);
    if (strict && *strict != lenient) {
        std::abort();
    }
    bool plainDecimal = size > 0 && size < 12;
    for (std::size_t i = 0; i < size && plainDecimal; ++i) {
        plainDecimal = (data[i] >= '0' && data[i] <= '9') || (i == 0 && data[i] == '-' && size > 1);
    }
    if (plainDecimal) {
        std::int32_t expected = 0;
        const char* begin = reinterpret_cast<const char*>(data);
        const auto [end, error] = std::from_chars(begin, begin + size, expected);
        const bool fits = error == std::errc() && end == begin + size;
        if (fits != strict.has_value() || (fits && expected != *strict)) {
            std::abort();
        }
    }
    return 0;
}
