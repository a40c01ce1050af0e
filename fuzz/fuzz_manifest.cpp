#include "common/safe_name.h"
#include "update/check/manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const au::ManifestEntry& entry : au::readManifest(content)) {
        // A listable entry never leads a local path out of the staging folder.
        if (au::isListableEntry(entry) && !au::isSafeRelativeName(entry.name)) {
            std::abort();
        }
        if (entry.name.contains('\n')) {
            std::abort();
        }
    }
    return 0;
}
