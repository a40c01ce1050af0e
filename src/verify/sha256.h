#pragma once

#include "verify/openssl_handles.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

namespace au::verify {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 through OpenSSL, which uses the processor's SHA instructions where it has them, so that a
// file can be hashed while it arrives at no noticeable cost. Feed any number of pieces, then finish.
class Sha256 {
public:
    Sha256();

    void update(QByteArrayView bytes);
    // The digest of everything fed since construction or the last finish; the object then starts
    // afresh, so one object can hash several files in turn.
    [[nodiscard]] Digest finish();

    [[nodiscard]] static Digest of(QByteArrayView bytes);

private:
    detail::MdCtx m_ctx;
};

// 64 lowercase hexadecimal digits, the form of sha256sum.
[[nodiscard]] QByteArray digestToHex(const Digest& digest);
// Exactly 64 hexadecimal digits of either case; anything else gives nothing.
[[nodiscard]] std::optional<Digest> digestFromHex(QByteArrayView hex);

} // namespace au::verify
