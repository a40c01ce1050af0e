#pragma once

#include "common/c_deleter.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <zstd.h>

// The zstd handles of this folder. The header stays inside src/delta: users of the delta library
// never reach a raw handle or zstd's header.
namespace au::delta::detail {

using CCtx = std::unique_ptr<ZSTD_CCtx, CDeleter<&ZSTD_freeCCtx>>;
using DCtx = std::unique_ptr<ZSTD_DCtx, CDeleter<&ZSTD_freeDCtx>>;

[[nodiscard]] CCtx newCCtx();
[[nodiscard]] DCtx newDCtx();

// zstd's own text for a result code that ZSTD_isError accepts.
[[nodiscard]] QString zstdErrorText(std::size_t code);

// The window, as a power of two, that lets every block of a result reach back over the whole base:
// twice the larger of the two sizes, as zstd's own patch-from mode picks it. Nothing when that is
// above kMaxWindowLog.
constexpr int kMaxWindowLog = 30;
[[nodiscard]] int windowLogFor(unsigned long long baseSize, unsigned long long resultSize);

} // namespace au::delta::detail
