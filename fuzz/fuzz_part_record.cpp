#include "update/deployment/deployment_settings.h"
#include "update/fetch/part_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A record that reads reads back the same after it is written again, and a rate that reads is the
// number its digits and suffix say.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const std::optional<au::PartRecord> record = au::parsePartRecord(text)) {
        if (record->size < 0 || au::parsePartRecord(au::formatPartRecord(*record)) != record) {
            std::abort();
        }
    }
    if (const std::optional<std::int64_t> rate = au::parseByteRate(text)) {
        const char last = size > 0 ? static_cast<char>(data[size - 1]) : '\0';
        const int shift = (last == 'k' || last == 'K')   ? 10
                          : (last == 'm' || last == 'M') ? 20
                          : (last == 'g' || last == 'G') ? 30
                                                         : 0;
        const std::size_t digits = shift > 0 ? size - 1 : size;
        unsigned __int128 number = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (data[i] < '0' || data[i] > '9') {
                std::abort();
            }
            number = number * 10 + (data[i] - '0');
        }
        if (*rate < 0 || (number << shift) != static_cast<unsigned __int128>(*rate)) {
            std::abort();
        }
    }
    return 0;
}
