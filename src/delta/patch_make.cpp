#include "delta/patch_make.h"

#include "common/error.h"
#include "delta/zstd_handles.h"

#include <QString>

#include <vector>
#include <zstd.h>

namespace au::delta {

namespace {

// A middle level: with long distance matching the unchanged stretches are found at any level, and
// the higher levels mostly cost the publisher time on the few bytes that changed.
constexpr int kCompressionLevel = 12;

void setParameter(ZSTD_CCtx* ctx, ZSTD_cParameter parameter, int value)
{
    const std::size_t result = ZSTD_CCtx_setParameter(ctx, parameter, value);
    if (ZSTD_isError(result)) {
        throw Failure(QStringLiteral("Cannot set up a zstd patch: %1").arg(detail::zstdErrorText(result)));
    }
}

} // namespace

std::optional<std::uint64_t> makePatch(QByteArrayView base, QByteArrayView target, std::uint64_t sizeLimit,
                                       const ByteSink& write)
{
    const int windowLog = detail::windowLogFor(static_cast<unsigned long long>(base.size()),
                                               static_cast<unsigned long long>(target.size()));
    if (windowLog == 0) {
        return std::nullopt;
    }
    const detail::CCtx ctx = detail::newCCtx();
    setParameter(ctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    setParameter(ctx.get(), ZSTD_c_windowLog, windowLog);
    setParameter(ctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1);
    setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
    std::size_t result = ZSTD_CCtx_setPledgedSrcSize(ctx.get(), static_cast<unsigned long long>(target.size()));
    if (!ZSTD_isError(result)) {
        result = ZSTD_CCtx_refPrefix(ctx.get(), base.data(), static_cast<std::size_t>(base.size()));
    }
    if (ZSTD_isError(result)) {
        throw Failure(QStringLiteral("Cannot set up a zstd patch: %1").arg(detail::zstdErrorText(result)));
    }

    std::vector<char> block(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{target.data(), static_cast<std::size_t>(target.size()), 0};
    std::uint64_t written = 0;
    for (;;) {
        ZSTD_outBuffer out{block.data(), block.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(ctx.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            throw Failure(QStringLiteral("Cannot make a zstd patch: %1").arg(detail::zstdErrorText(remaining)));
        }
        written += out.pos;
        if (written > sizeLimit) {
            return std::nullopt;
        }
        if (out.pos > 0) {
            write(QByteArrayView(block.data(), static_cast<qsizetype>(out.pos)));
        }
        if (remaining == 0) {
            return written;
        }
    }
}

} // namespace au::delta
