#include "delta/zstd_handles.h"

#include "common/error.h"

#define ZSTD_STATIC_LINKING_ONLY // for the window limits only
#include <algorithm>
#include <bit>
#include <zstd.h>

namespace au::delta::detail {

static_assert(kMaxWindowLog <= ZSTD_WINDOWLOG_MAX_32, "a patch must be appliable on every platform");

CCtx newCCtx()
{
    CCtx ctx(ZSTD_createCCtx());
    if (!ctx) {
        throw Failure("Cannot create a zstd compression context");
    }
    return ctx;
}

DCtx newDCtx()
{
    DCtx ctx(ZSTD_createDCtx());
    if (!ctx) {
        throw Failure("Cannot create a zstd decompression context");
    }
    return ctx;
}

QString zstdErrorText(std::size_t code)
{
    return QString::fromUtf8(ZSTD_getErrorName(code));
}

int windowLogFor(unsigned long long baseSize, unsigned long long resultSize)
{
    const unsigned long long larger = std::max({baseSize, resultSize, 1ULL});
    const int log = std::max(static_cast<int>(std::bit_width(larger)), ZSTD_WINDOWLOG_MIN);
    return log <= kMaxWindowLog ? log : 0;
}

} // namespace au::delta::detail
