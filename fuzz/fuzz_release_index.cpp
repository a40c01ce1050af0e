#include "common/error.h"
#include "verify/release_index.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Whatever an index holds, what it formats must parse back to the same sizes and patches, and every
// size stays within the cap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const au::verify::ReleaseIndex index = au::verify::ReleaseIndex::parse(text);
        const au::verify::ReleaseIndex again = au::verify::ReleaseIndex::parse(index.format());
        if (again.sizedPaths() != index.sizedPaths() || again.patches() != index.patches()) {
            std::abort();
        }
        for (const QByteArray& path : index.sizedPaths()) {
            const auto bytes = index.size(path);
            if (!bytes || *bytes < 0 || *bytes > au::verify::ReleaseIndex::kMaxSignedFileBytes ||
                again.size(path) != bytes) {
                std::abort();
            }
        }
    } catch (const au::VerifyFailure&) {
    }
    return 0;
}
