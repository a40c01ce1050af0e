#include "delta/patch_apply.h"

#include "delta/mapped_file.h"
#include "delta/zstd_handles.h"

#include <QFile>
#include <QIODevice>

#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <vector>

namespace au::delta {

namespace {

constexpr qsizetype kPatchBlockBytes = 64 * 1024;

[[noreturn]] void fail(PatchProblem problem, const QString& text)
{
    throw PatchFailure(problem, text);
}

// Every patch is exactly one zstd frame. Checking the magic number first keeps the decoder to that
// format: no skippable frames, no legacy formats with their own memory rules.
bool startsWithZstdMagic(QByteArrayView bytes)
{
    const std::array<unsigned char, 4> magic{0x28, 0xB5, 0x2F, 0xFD};
    if (bytes.size() < 4) {
        return false;
    }
    for (std::size_t i = 0; i < magic.size(); ++i) {
        if (static_cast<unsigned char>(bytes[static_cast<qsizetype>(i)]) != magic[i]) {
            return false;
        }
    }
    return true;
}

class Decoder {
public:
    Decoder(QByteArrayView base, QIODevice& result, std::uint64_t maxResultSize)
        : m_ctx(detail::newDCtx())
        , m_result(result)
        , m_maxResultSize(maxResultSize)
        , m_block(ZSTD_DStreamOutSize())
    {
        // The window never needs to be larger than the one the publisher chose for these two sizes,
        // and never larger than the hard limit, whatever the patch's header asks for.
        const int windowLog = detail::windowLogFor(static_cast<unsigned long long>(base.size()), maxResultSize);
        if (windowLog == 0) {
            fail(PatchProblem::TooLong, QStringLiteral("The file is too large to be patched"));
        }
        std::size_t status = ZSTD_DCtx_setParameter(m_ctx.get(), ZSTD_d_windowLogMax, windowLog);
        if (!ZSTD_isError(status)) {
            status = ZSTD_DCtx_refPrefix(m_ctx.get(), base.data(), static_cast<std::size_t>(base.size()));
        }
        if (ZSTD_isError(status)) {
            throw Failure(QStringLiteral("Cannot set up a zstd decoder: %1").arg(detail::zstdErrorText(status)));
        }
    }

    // Feeds one block of the patch; true once the frame has ended.
    bool feed(QByteArrayView bytes)
    {
        if (!m_started) {
            m_started = true;
            checkHeader(bytes);
        }
        if (m_done) {
            if (!bytes.isEmpty()) {
                fail(PatchProblem::Corrupt, QStringLiteral("The patch goes on after its end"));
            }
            return true;
        }
        ZSTD_inBuffer in{bytes.data(), static_cast<std::size_t>(bytes.size()), 0};
        for (;;) {
            ZSTD_outBuffer out{m_block.data(), m_block.size(), 0};
            const std::size_t status = ZSTD_decompressStream(m_ctx.get(), &out, &in);
            if (ZSTD_isError(status)) {
                failOnCode(status);
            }
            deliver(out.pos);
            if (status == 0) {
                m_done = true;
                if (in.pos < in.size) {
                    fail(PatchProblem::Corrupt, QStringLiteral("The patch goes on after its end"));
                }
                return true;
            }
            // A full output block may leave more output inside the decoder, even with no input left.
            if (in.pos == in.size && out.pos < out.size) {
                return false;
            }
        }
    }

    [[nodiscard]] PatchResult finish()
    {
        if (!m_done) {
            fail(PatchProblem::Truncated, m_started ? QStringLiteral("The patch ends before its last block")
                                                    : QStringLiteral("The patch is empty"));
        }
        return {m_sha.finish(), m_written};
    }

private:
    void checkHeader(QByteArrayView bytes)
    {
        if (!startsWithZstdMagic(bytes)) {
            fail(PatchProblem::Corrupt, QStringLiteral("The patch is not a zstd frame"));
        }
        const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), static_cast<std::size_t>(bytes.size()));
        if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > m_maxResultSize) {
            fail(PatchProblem::TooLong, QStringLiteral("The patch makes %1 bytes, more than the %2 of the file")
                                            .arg(declared)
                                            .arg(m_maxResultSize));
        }
    }

    [[noreturn]] void failOnCode(std::size_t status)
    {
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(status);
        const QString text = detail::zstdErrorText(status);
        if (code == ZSTD_error_frameParameter_windowTooLarge) {
            fail(PatchProblem::Corrupt, QStringLiteral("The patch needs a larger window than its file: %1").arg(text));
        }
        if (code == ZSTD_error_checksum_wrong) {
            fail(PatchProblem::Corrupt,
                 QStringLiteral("The result fails the patch's own checksum (another base or a damaged patch): %1")
                     .arg(text));
        }
        fail(PatchProblem::Corrupt, QStringLiteral("The patch does not decode: %1").arg(text));
    }

    void deliver(std::size_t bytes)
    {
        if (bytes == 0) {
            return;
        }
        m_written += bytes;
        if (m_written > m_maxResultSize) {
            fail(PatchProblem::TooLong,
                 QStringLiteral("The patch makes more than the %1 bytes of the file").arg(m_maxResultSize));
        }
        const QByteArrayView piece(m_block.data(), static_cast<qsizetype>(bytes));
        m_sha.update(piece);
        if (m_result.write(piece.data(), piece.size()) != piece.size()) {
            fail(PatchProblem::Unreadable, QStringLiteral("Cannot write the patched file: %1").arg(m_result.errorString()));
        }
    }

    detail::DCtx m_ctx;
    QIODevice& m_result;
    std::uint64_t m_maxResultSize;
    std::vector<char> m_block;
    verify::Sha256 m_sha;
    std::uint64_t m_written = 0;
    bool m_started = false;
    bool m_done = false;
};

} // namespace

PatchResult applyPatch(QByteArrayView base, QIODevice& patch, QIODevice& result, std::uint64_t maxResultSize)
{
    if (maxResultSize > kMaxPatchedFileBytes) {
        fail(PatchProblem::TooLong, QStringLiteral("A file of %1 bytes is too large to be patched").arg(maxResultSize));
    }
    Decoder decoder(base, result, maxResultSize);
    std::vector<char> block(static_cast<std::size_t>(kPatchBlockBytes));
    for (;;) {
        const qint64 got = patch.read(block.data(), kPatchBlockBytes);
        if (got < 0) {
            fail(PatchProblem::Unreadable, QStringLiteral("Cannot read the patch: %1").arg(patch.errorString()));
        }
        if (got == 0) {
            break;
        }
        (void)decoder.feed(QByteArrayView(block.data(), static_cast<qsizetype>(got)));
    }
    return decoder.finish();
}

PatchResult applyPatchToFile(const QString& basePath, const verify::Digest& baseDigest, QIODevice& patch,
                             const QString& resultPath, std::uint64_t maxResultSize)
{
    const MappedFile base(QFile::encodeName(basePath));
    // The installed file may differ from the one the patch's digest named: changed locally, or
    // changed since it was hashed to pick the patch.
    if (verify::Sha256::of(base.bytes()) != baseDigest) {
        fail(PatchProblem::WrongBase,
             QStringLiteral("%1 is not the file the patch was made from").arg(basePath));
    }
    QFile result(resultPath);
    if (!result.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(PatchProblem::Unreadable, QStringLiteral("Cannot write %1: %2").arg(resultPath, result.errorString()));
    }
    try {
        const PatchResult made = applyPatch(base.bytes(), patch, result, maxResultSize);
        if (!result.flush()) {
            fail(PatchProblem::Unreadable, QStringLiteral("Cannot write %1: %2").arg(resultPath, result.errorString()));
        }
        result.close();
        return made;
    } catch (...) {
        result.close();
        result.remove();
        throw;
    }
}

} // namespace au::delta
