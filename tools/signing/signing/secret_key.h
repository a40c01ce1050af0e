#pragma once

#include "verify/minisign.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>

// The signing half of minisign's format: secret keys, their password protection and signatures.
// Only the publisher's tool and the tests make signatures, so this stays out of the client, which
// carries the verifying half alone (verify/minisign.h).
namespace au::verify::minisign {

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
