#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace au::verify {

// Unkeyed BLAKE2b with an output of 1 to 64 bytes. OpenSSL 3.0 offers BLAKE2b only with its full
// 64-byte output, and the output length is part of BLAKE2b's parameter block, so a shorter digest is
// not a cut of the long one; minisign's secret-key checksum needs the 32-byte variant.
[[nodiscard]] QByteArray blake2b(QByteArrayView data, int outputBytes);

} // namespace au::verify
