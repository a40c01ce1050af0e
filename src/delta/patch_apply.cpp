#include "delta/patch_apply.h"

#include "delta/mapped_file.h"
#include "delta/zstd_handles.h"

#include <QBuffer>
#include <QFile>
#include <QIODevice>

#define ZSTD_STATIC_LINKING_ONLY // for ZSTD_d_stableOutBuffer
#include <algorithm>
#include <array>
#include <vector>
#include <zstd.h>
#include <zstd_errors.h>

namespace au::delta {

namespace {

constexpr qsizetype kPatchBlockBytes = 64 * 1024;
// How far a pass over a mapped file goes before it gives the pages behind it back.
constexpr std::size_t kReleaseBytes = std::size_t{8} << 20;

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

// Where the decoder writes: one block at a time that then goes elsewhere, or the whole result in
// place, which zstd then also reads its window from instead of keeping a copy of the result.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    virtual ~Output() = default;

    // The buffer for the next call of the decoder; pos is where it goes on writing.
    virtual ZSTD_outBuffer& next() = 0;
    // The bytes the last call wrote.
    virtual void take(QByteArrayView piece) = 0;
    // Whether the decoder writes into the same buffer from the first byte to the last.
    [[nodiscard]] virtual bool whole() const = 0;
};

class DeviceOutput final : public Output {
public:
    explicit DeviceOutput(QIODevice& device)
        : m_device(device)
        , m_block(ZSTD_DStreamOutSize())
    {
    }

    ZSTD_outBuffer& next() override
    {
        m_out = {m_block.data(), m_block.size(), 0};
        return m_out;
    }

    void take(QByteArrayView piece) override
    {
        if (m_device.write(piece.data(), piece.size()) != piece.size()) {
            fail(PatchProblem::Unreadable,
                 QStringLiteral("Cannot write the patched file: %1").arg(m_device.errorString()));
        }
    }

    [[nodiscard]] bool whole() const override { return false; }

private:
    QIODevice& m_device;
    std::vector<char> m_block;
    ZSTD_outBuffer m_out{};
};

// The result file mapped in full. Every few MiB the pages written so far, and those of the base the
// decoder read, are given back: both stay in the file system's cache, and the process holds only what
// the last stretch touched instead of two copies of the file.
class MappedOutput final : public Output {
public:
    MappedOutput(const MappedResultFile& file, const MappedFile& base)
        : m_file(file)
        , m_base(base)
        , m_out{file.data(), file.capacity(), 0}
    {
    }

    ZSTD_outBuffer& next() override { return m_out; }

    void take(QByteArrayView /*piece*/) override
    {
        if (m_out.pos - m_released >= kReleaseBytes) {
            m_file.releasePages(0, m_out.pos);
            m_base.releasePages(0, static_cast<std::size_t>(m_base.bytes().size()));
            m_released = m_out.pos;
        }
    }

    [[nodiscard]] bool whole() const override { return true; }

private:
    const MappedResultFile& m_file;
    const MappedFile& m_base;
    ZSTD_outBuffer m_out;
    std::size_t m_released = 0;
};

class Decoder {
public:
    Decoder(QByteArrayView base, Output& output, std::uint64_t maxResultSize)
        : m_ctx(detail::newDCtx())
        , m_output(output)
        , m_maxResultSize(maxResultSize)
    {
        // The window never needs to be larger than the one the publisher chose for these two sizes,
        // and never larger than the hard limit, whatever the patch's header asks for.
        const int windowLog = detail::windowLogFor(static_cast<unsigned long long>(base.size()), maxResultSize);
        if (windowLog == 0) {
            fail(PatchProblem::TooLong, QStringLiteral("The file is too large to be patched"));
        }
        std::size_t status = ZSTD_DCtx_setParameter(m_ctx.get(), ZSTD_d_windowLogMax, windowLog);
        if (!ZSTD_isError(status) && output.whole()) {
            status = ZSTD_DCtx_setParameter(m_ctx.get(), ZSTD_d_stableOutBuffer, 1);
        }
        if (!ZSTD_isError(status)) {
            status = ZSTD_DCtx_refPrefix(m_ctx.get(), base.data(), static_cast<std::size_t>(base.size()));
        }
        if (ZSTD_isError(status)) {
            // The decoder could not take the window and the base that this pair of files needs.
            fail(PatchProblem::TooLong,
                 QStringLiteral("Cannot set up a zstd decoder: %1").arg(detail::zstdErrorText(status)));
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
            ZSTD_outBuffer& out = m_output.next();
            const std::size_t from = out.pos;
            const std::size_t status = ZSTD_decompressStream(m_ctx.get(), &out, &in);
            if (ZSTD_isError(status)) {
                failOnCode(status);
            }
            deliver(QByteArrayView(static_cast<const char*>(out.dst) + from, static_cast<qsizetype>(out.pos - from)));
            if (status == 0) {
                m_done = true;
                if (in.pos < in.size) {
                    fail(PatchProblem::Corrupt, QStringLiteral("The patch goes on after its end"));
                }
                return true;
            }
            // A full output block may leave more output inside the decoder, even with no input left.
            // Writing in place leaves nothing inside: a full buffer then only means the end is near.
            if (in.pos == in.size && (m_output.whole() || out.pos < out.size)) {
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
        const unsigned long long declared =
            ZSTD_getFrameContentSize(bytes.data(), static_cast<std::size_t>(bytes.size()));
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
        if (code == ZSTD_error_dstSize_tooSmall || code == ZSTD_error_noForwardProgress_destFull) {
            fail(PatchProblem::TooLong,
                 QStringLiteral("The patch makes more than the %1 bytes of the file").arg(m_maxResultSize));
        }
        if (code == ZSTD_error_checksum_wrong) {
            fail(PatchProblem::Corrupt,
                 QStringLiteral("The result fails the patch's own checksum (another base or a damaged patch): %1")
                     .arg(text));
        }
        fail(PatchProblem::Corrupt, QStringLiteral("The patch does not decode: %1").arg(text));
    }

    void deliver(QByteArrayView piece)
    {
        if (piece.isEmpty()) {
            return;
        }
        m_written += static_cast<std::uint64_t>(piece.size());
        if (m_written > m_maxResultSize) {
            fail(PatchProblem::TooLong,
                 QStringLiteral("The patch makes more than the %1 bytes of the file").arg(m_maxResultSize));
        }
        m_sha.update(piece);
        m_output.take(piece);
    }

    detail::DCtx m_ctx;
    Output& m_output;
    std::uint64_t m_maxResultSize;
    verify::Sha256 m_sha;
    std::uint64_t m_written = 0;
    bool m_started = false;
    bool m_done = false;
};

void checkResultSize(std::uint64_t maxResultSize)
{
    if (maxResultSize > kMaxPatchedFileBytes) {
        fail(PatchProblem::TooLong, QStringLiteral("A file of %1 bytes is too large to be patched").arg(maxResultSize));
    }
}

PatchResult decode(QByteArrayView base, QIODevice& patch, Output& output, std::uint64_t maxResultSize)
{
    Decoder decoder(base, output, maxResultSize);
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

verify::Digest digestReleasing(const MappedFile& file)
{
    const QByteArrayView bytes = file.bytes();
    verify::Sha256 sha;
    for (qsizetype at = 0; at < bytes.size(); at += static_cast<qsizetype>(kReleaseBytes)) {
        const qsizetype length = std::min(bytes.size() - at, static_cast<qsizetype>(kReleaseBytes));
        sha.update(bytes.sliced(at, length));
        file.releasePages(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    }
    return sha.finish();
}

} // namespace

PatchResult applyPatch(QByteArrayView base, QIODevice& patch, QIODevice& result, std::uint64_t maxResultSize)
{
    checkResultSize(maxResultSize);
    DeviceOutput output(result);
    return decode(base, patch, output, maxResultSize);
}

namespace {

PatchResult applyMapped(const MappedFile& base, QIODevice& patch, MappedResultFile& result, std::uint64_t maxResultSize)
{
    PatchResult made;
    if (maxResultSize > 0) {
        MappedOutput output(result, base);
        made = decode(base.bytes(), patch, output, maxResultSize);
    } else {
        // Nothing to map for an empty file: the first byte the patch makes fails it as TooLong.
        QBuffer nothing;
        nothing.open(QIODevice::WriteOnly);
        DeviceOutput output(nothing);
        made = decode(base.bytes(), patch, output, maxResultSize);
    }
    result.finish(static_cast<std::size_t>(made.size));
    return made;
}

// The base mapped, once it is known to be the file the patch was made from: the installed file may
// differ, changed locally or since it was hashed to pick the patch.
void expectBase(const MappedFile& base, const QString& basePath, const verify::Digest& baseDigest)
{
    if (digestReleasing(base) != baseDigest) {
        fail(PatchProblem::WrongBase, QStringLiteral("%1 is not the file the patch was made from").arg(basePath));
    }
}

} // namespace

PatchResult applyPatchToFile(const QString& basePath, const verify::Digest& baseDigest, QIODevice& patch,
                             const QString& resultPath, std::uint64_t maxResultSize)
{
    checkResultSize(maxResultSize);
    const MappedFile base(QFile::encodeName(basePath));
    expectBase(base, basePath, baseDigest);
    // The result file goes again unless it is finished: a failure leaves nothing behind.
    MappedResultFile result(QFile::encodeName(resultPath), static_cast<std::size_t>(maxResultSize));
    return applyMapped(base, patch, result, maxResultSize);
}

PatchResult applyPatchToFile(int baseFd, const QString& basePath, const verify::Digest& baseDigest, QIODevice& patch,
                             TemporaryFile result, std::uint64_t maxResultSize)
{
    checkResultSize(maxResultSize);
    const MappedFile base(baseFd, QFile::encodeName(basePath));
    expectBase(base, basePath, baseDigest);
    MappedResultFile mapped(std::move(result), static_cast<std::size_t>(maxResultSize));
    return applyMapped(base, patch, mapped, maxResultSize);
}

} // namespace au::delta
