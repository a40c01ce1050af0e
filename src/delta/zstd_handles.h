#pragma once

#include <QString>

#include <cstddef>
#include <memory>

// The zstd handles of this folder. Only the opaque types are named here, so that a user of the delta
// library never reaches a raw handle or zstd's header.
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace au::delta::detail {

struct CCtxFree {
    void operator()(ZSTD_CCtx_s* ctx) const noexcept;
};
struct DCtxFree {
    void operator()(ZSTD_DCtx_s* ctx) const noexcept;
};

using CCtx = std::unique_ptr<ZSTD_CCtx_s, CCtxFree>;
using DCtx = std::unique_ptr<ZSTD_DCtx_s, DCtxFree>;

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
