#pragma once

#include "file_ops.h"
#include "signing/secret_key.h"
#include "verify/release_index.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>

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
    qsizetype programs = 0; // the files PROGRAMS marks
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

// Rewrites PROGRAMS (every file of the folder its owner may execute, but the release's own files),
// RELEASE (the size of every regular file below the product folder but itself, SHA256SUMS and its
// signature), SHA256SUMS (the digests of the same files and of RELEASE) and SHA256SUMS.minisig, whose
// trusted comment states the product, version.ini's versions and the expiry. Without programs there
// is no PROGRAMS. The result is checked as a client would check it before the tool reports success.
SignedList signProductFolder(const SigningRequest& request, const verify::minisign::SecretKey& key);

// Refuses, naming them, what sites would fail at or what would break them, before anything is signed:
// manifests that name a file the folder does not hold, and files that a manifest names that would land
// on a site's own files (its settings unless shipSiteSettings, the updater's state always).
void checkSignable(const fs::path& productFolder, bool shipSiteSettings);

// The product of the release statement the folder is signed with now; nothing before its first signing
// or when the signature carries no statement.
[[nodiscard]] std::optional<QByteArray> currentProductOf(const fs::path& productFolder);

// Signs the current release again with a new expiry: the same SHA256SUMS and statement, checked
// first with the key's public half, and every listed file must still have its signed digest and
// size, so that a renewal never signs files that nobody released.
SignedList renewSignature(const fs::path& productFolder, std::int64_t expiresAt,
                          const verify::minisign::SecretKey& key);

} // namespace au::publish
