#pragma once

#include "file_ops.h"
#include "signing/secret_key.h"

#include <QByteArray>

namespace au::publish {

// Writes a new key pair in minisign's formats. Existing key files are kept unless force is set. The
// secret key file is not encrypted and gets mode 0600.
verify::minisign::PublicKey generateKeyPair(const fs::path& publicKeyFile, const fs::path& secretKeyFile, bool force);

// Reads a secret key file. A key that minisign encrypted asks for its password on standard input,
// without echo when that is a terminal.
[[nodiscard]] verify::minisign::SecretKey loadSecretKey(const fs::path& secretKeyFile);

struct SignedList {
    qsizetype files = 0;
    QByteArray keyId;
};

// Rewrites SHA256SUMS, the digests of every regular file below the product folder but itself and
// its signature, and SHA256SUMS.minisig. The result is checked as a client would check it before
// the tool reports success.
SignedList signProductFolder(const fs::path& productFolder, const verify::minisign::SecretKey& key);

} // namespace au::publish
