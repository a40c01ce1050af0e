#include "common/error.h"
#include "verify/digest_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Whatever a list holds, what it formats must parse back to the same list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const au::verify::DigestList list = au::verify::DigestList::parse(text);
        const au::verify::DigestList again = au::verify::DigestList::parse(list.format());
        if (again.paths() != list.paths()) {
            std::abort();
        }
        for (const QByteArray& path : list.paths()) {
            if (again.find(path) != list.find(path)) {
                std::abort();
            }
        }
    } catch (const au::VerifyFailure&) {
    }
    return 0;
}
