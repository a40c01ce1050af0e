/*
 * Reduces a SHA-256 fingerprint, bare or as openssl prints it, to 64 lowercase hex digits, or
 * gives nullopt: "SHA256 Fingerprint=AB:CD:..." becomes "abcd...".
 */
#include "common/tls_fingerprint.h"

#include <algorithm>

namespace au {

std::optional<QByteArray> parseTlsFingerprint(QByteArrayView text)
{
    QByteArray fingerprint = text.trimmed().toByteArray().toLower();
    // openssl names the digest before the "="; only SHA-256 is a fingerprint we can compare.
    if (const qsizetype equals = fingerprint.indexOf('='); equals >= 0) {
        const QByteArray name = fingerprint.first(equals).simplified();
        if (name != "sha256 fingerprint" && name != "sha2-256 fingerprint") {
            return std::nullopt;
        }
        fingerprint = fingerprint.sliced(equals + 1).trimmed();
    }
    fingerprint.replace(':', QByteArrayView());
    const bool hex = std::all_of(fingerprint.cbegin(), fingerprint.cend(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // 32 digest bytes make 64 digits. The length test also turns away an empty text, for which
    // all_of is true.
    if (fingerprint.size() != 64 || !hex) {
        return std::nullopt;
    }
    return fingerprint;
}

} // namespace au
