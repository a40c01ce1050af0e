#pragma once

#include "file_ops.h"
#include "key_rotation.h"
#include "signing/secret_key.h"
#include "verify/release_index.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <functional>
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
    // How the release reaches the sites.
    verify::Rollout rollout;
    // Signs with a key that the current release does not announce (see keyFieldsAfter).
    bool newKey = false;
};

// Rewrites PROGRAMS (every file of the folder its owner may execute, but the release's own files),
// RELEASE (the size of every regular file below the product folder but itself, SHA256SUMS and its
// signature), SHA256SUMS (the digests of the same files and of RELEASE) and SHA256SUMS.minisig, whose
// trusted comment states the product, version.ini's versions, the expiry, the rollout, and the keys as
// keyFieldsAfter carries them from the folder's current signature. Without programs there
// is no PROGRAMS. The result is checked as a client would check it before the tool reports success.
SignedList signProductFolder(const SigningRequest& request, const verify::minisign::SecretKey& key);

// Refuses, naming them, what sites would fail at or what would break them, before anything is signed:
// manifests that name a file the folder does not hold, and files that a manifest names that would land
// on a site's own files (its settings unless shipSiteSettings, the updater's state always).
void checkSignable(const fs::path& productFolder, bool shipSiteSettings);

// The product of the release statement the folder is signed with now; nothing before its first signing
// or when the signature carries no statement.
[[nodiscard]] std::optional<QByteArray> currentProductOf(const fs::path& productFolder);
// The folder's signature as it stands, unverified; nothing before its first signing or when it cannot be
// read.
[[nodiscard]] std::optional<CurrentSignature> currentSignatureOf(const fs::path& productFolder);

// What a signing again changes in the statement besides its signing time and expiry (which it has been
// given already), throwing Failure for a change that does not apply.
using StatementChange = std::function<void(verify::ReleaseStatement&)>;

// Signs the current release again with a new expiry: the same SHA256SUMS and statement, checked
// first with the key's public half, and every listed file must still have its signed digest and
// size, so that a renewal never signs files that nobody released.
// The rollout counts on from where it did (rolloutSignedAgain); change may halt or resume it or announce a
// key.
SignedList renewSignature(const fs::path& productFolder, std::int64_t expiresAt, const verify::minisign::SecretKey& key,
                          const StatementChange& change = {});

} // namespace au::publish
