#pragma once

#include "file_ops.h"
#include "signing/secret_key.h"
#include "verify/release_index.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QList>

#include <cstdint>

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
    verify::ReleaseStatement statement;
};

// The product's name in a release statement: the last part of the product folder's path, which is
// the folder's name under the server's root (productdir's last part on the sites).
[[nodiscard]] QByteArray productNameOf(const fs::path& productFolder);

struct SigningRequest {
    fs::path productFolder;
    QByteArray product;
    std::int64_t expiresAt = 0;
    // Patches to announce in RELEASE besides those of the current RELEASE whose files still exist.
    QList<verify::ReleasePatch> patches;
};

// Rewrites RELEASE (the size of every regular file below the product folder but itself, SHA256SUMS
// and its signature), SHA256SUMS (the digests of the same files and of RELEASE) and
// SHA256SUMS.minisig, whose trusted comment states the product, version.ini's versions and the
// expiry. The result is checked as a client would check it before the tool reports success.
SignedList signProductFolder(const SigningRequest& request, const verify::minisign::SecretKey& key);

// Signs the current release again with a new expiry: the same SHA256SUMS and statement, checked
// first with the key's public half, and every listed file must still have its signed digest and
// size, so that a renewal never signs files that nobody released.
SignedList renewSignature(const fs::path& productFolder, std::int64_t expiresAt,
                          const verify::minisign::SecretKey& key);

} // namespace au::publish
