#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>

// minisign's key and signature files. Every file is a line "untrusted comment: <text>" followed by a
// base64 line; a signature adds "trusted comment: <text>" and a second base64 line that signs the
// first signature together with that comment, so the comment cannot be changed unnoticed. Each
// parser throws VerifyFailure with a text that says what is wrong.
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

// The trusted comment minisign writes: "timestamp:<unix time>\tfile:<name>", with "\thashed" added
// for a prehashed signature.
[[nodiscard]] QByteArray defaultTrustedComment(std::int64_t unixTime, QByteArrayView fileName, Algorithm algorithm);

// An Ed25519 signing key with its minisign key id. The secret bytes are wiped when the object goes.
class SecretKey {
public:
    [[nodiscard]] static SecretKey generate();

    // Whether a secret key file needs a password: minisign encrypts keys with a password-derived
    // scrypt key stream unless it was told -W.
    [[nodiscard]] static bool isEncrypted(QByteArrayView fileText);
    // Reads a password-less key, or an encrypted one with its password. A wrong password, a damaged
    // file or an unknown algorithm throws VerifyFailure.
    [[nodiscard]] static SecretKey parse(QByteArrayView fileText, QByteArrayView password = {});

    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    [[nodiscard]] const KeyId& keyId() const { return m_keyId; }
    [[nodiscard]] PublicKey publicKey() const;

    // A password-less secret key file in minisign's format, with its checksum filled in.
    [[nodiscard]] QByteArray fileText() const;

    // A signature of message; trustedComment must be a single line.
    [[nodiscard]] Signature sign(QByteArrayView message, QByteArrayView trustedComment,
                                 Algorithm algorithm = Algorithm::Prehashed) const;

private:
    SecretKey() = default;
    void wipe() noexcept;

    KeyId m_keyId{};
    std::array<std::uint8_t, 64> m_secret{}; // the 32-byte seed, then the 32-byte public key
};

} // namespace au::verify::minisign
