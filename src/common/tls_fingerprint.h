#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace au {

// A certificate's SHA-256 fingerprint as people copy it: what `openssl x509 -noout -fingerprint -sha256`
// prints ("sha256 Fingerprint=AB:CD:..." or "SHA256 Fingerprint=..."), the part after its "=", or the
// bare 64 hexadecimal digits, with or without colons, in either case, blanks around it ignored. The
// result is the 64 digits in lower case, as FtpTlsOptions takes them; nothing for any other text.
[[nodiscard]] std::optional<QByteArray> parseTlsFingerprint(QByteArrayView text);

} // namespace au
