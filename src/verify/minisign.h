#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>

// minisign's public key and signature files, as far as a client needs them to verify; making keys and
// signatures is the publisher's business and lives in the tools' signing library. Every file is a line "untrusted
// comment: <text>" followed by a base64 line; a signature adds "trusted comment: <text>" and a second base64 line that
// signs the first signature together with that comment, so the comment cannot be changed unnoticed. Each parser throws
// VerifyFailure with a text that says what is wrong.
namespace au::verify::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

enum class Algorithm {
    Prehashed, // "ED": Ed25519 over the BLAKE2b-512 hash of the file; what current minisign writes
    Legacy,    // "Ed": Ed25519 over the file itself; what minisign -l and old versions write
};

// The key id as minisign prints it: the eight bytes read as a little-endian number, in 16 upper-case
// hexadecimal digits.
[[nodiscard]] QByteArray keyIdText(const KeyId& id);

struct PublicKey {
    KeyId keyId{};
    Ed25519PublicKey key{};

    // Either the base64 line alone (minisign -P, the public_key setting) or the text of a .pub file.
    [[nodiscard]] static PublicKey parse(QByteArrayView text);

    [[nodiscard]] QByteArray base64() const;
    [[nodiscard]] QByteArray fileText() const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId keyId{};
    Ed25519Signature signature{};
    QByteArray untrustedComment;
    QByteArray trustedComment;
    Ed25519Signature globalSignature{};

    // The text of a .minisig file; line ends may be LF or CR LF.
    [[nodiscard]] static Signature parse(QByteArrayView text);

    [[nodiscard]] QByteArray fileText() const;
};

// Passes only when the signature comes from this key (by key id), signs the message by its own
// algorithm, and its global signature covers the trusted comment as it stands; throws VerifyFailure
// naming the first check that failed.
void verify(const PublicKey& key, const Signature& signature, QByteArrayView message);

} // namespace au::verify::minisign
