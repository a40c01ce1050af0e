#include "net/ftp_listing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    static const QDateTime now(QDate(2026, 12, 15), QTime(10, 0));
    for (const au::net::ListEntry& entry : au::net::parseListing(text, now)) {
        // A name never spans lines, and a parsed entry always has a name.
        if (entry.name.isEmpty() || entry.name.contains('\n') || entry.size < 0) {
            std::abort();
        }
    }
    return 0;
}
