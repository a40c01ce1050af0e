#include "db/descramble.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Descrambling never fails and never grows a text; scrambling and descrambling give the bytes back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) {
        return 0;
    }
    au::ScrambleKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = data[i];
    }
    const QByteArrayView text(reinterpret_cast<const char*>(data) + 8, static_cast<qsizetype>(size) - 8);
    const QByteArray plain = au::DescrambleText(text, key);
    if (plain.size() > text.size() / 2) {
        std::abort();
    }
    if (au::DescrambleText(au::ScrambleText(text, key), key) != text) {
        std::abort();
    }
    return 0;
}
