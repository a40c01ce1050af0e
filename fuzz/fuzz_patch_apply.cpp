#include "delta/patch_apply.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The input is a base and a patch: two bytes give the base's length, the base follows, and the rest
// is the patch as a client would receive it. Whatever the patch holds, applying it either fails with
// a patch failure or yields at most the allowed bytes, whose digest and size are the ones reported.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::uint64_t kMaxResult = 1 << 20;
    if (size < 2) {
        return 0;
    }
    const std::size_t baseSize = std::min<std::size_t>(size - 2, data[0] | (std::size_t{data[1]} << 8));
    const QByteArrayView base(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(baseSize));
    QByteArray patchBytes(reinterpret_cast<const char*>(data + 2 + baseSize),
                          static_cast<qsizetype>(size - 2 - baseSize));
    QBuffer patch(&patchBytes);
    patch.open(QIODevice::ReadOnly);
    QByteArray resultBytes;
    QBuffer result(&resultBytes);
    result.open(QIODevice::WriteOnly);
    try {
        const au::delta::PatchResult made = au::delta::applyPatch(base, patch, result, kMaxResult);
        if (made.size != static_cast<std::uint64_t>(resultBytes.size()) ||
            made.digest != au::verify::Sha256::of(resultBytes)) {
            std::abort();
        }
    } catch (const au::delta::PatchFailure&) {
    }
    if (static_cast<std::uint64_t>(resultBytes.size()) > kMaxResult) {
        std::abort();
    }
    return 0;
}
