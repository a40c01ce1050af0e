#pragma once

#include "common/temporary_file.h"
#include "delta/patch_failure.h"
#include "verify/sha256.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>

class QIODevice;

namespace au::delta {

struct PatchResult {
    verify::Digest digest{};
    std::uint64_t size = 0;
};

// The largest result a patch may produce when it is applied; above it no patch is made either.
constexpr std::uint64_t kMaxPatchedFileBytes = (std::uint64_t{1} << 30) - 1;

// Applies a patch made by makePatch to base, reading the patch in blocks from patch and writing the
// result in blocks to result while hashing it. The result may be at most maxResultSize bytes (the
// signed size of the file it is meant to make): the patch's header may not promise more, and the
// application stops with TooLong as soon as more arrives. The caller compares the digest with the
// signed one; a patch is only ever a cheaper way to the same bytes.
// Throws PatchFailure: Truncated, Corrupt, TooLong, Unreadable (reading the patch or writing the result).
PatchResult applyPatch(QByteArrayView base, QIODevice& patch, QIODevice& result, std::uint64_t maxResultSize);

// The same with the installed file basePath mapped as the reference and the result written to the new
// file resultPath. The base must have the digest baseDigest, which the patch was made from (WrongBase
// otherwise). A failure leaves no result file behind.
PatchResult applyPatchToFile(const QString& basePath, const verify::Digest& baseDigest, QIODevice& patch,
                             const QString& resultPath, std::uint64_t maxResultSize);
// The same with the installed file open at baseFd (the caller's; basePath names it in texts) as the
// reference, into result, a new empty file the caller created (opened for reading and writing), as
// files opened beneath a folder handle without following links are. A failure removes result, success
// keeps it.
PatchResult applyPatchToFile(int baseFd, const QString& basePath, const verify::Digest& baseDigest, QIODevice& patch,
                             TemporaryFile result, std::uint64_t maxResultSize);

} // namespace au::delta
