#include "signing/secret_key.h"

#include "common/error.h"
#include "signing/blake2b.h"
#include "verify/minisign_format.h"
#include "verify/openssl_handles.h"

#include <QList>
#include <QString>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace au::verify::minisign {

namespace {

using format::arrayAt;
using format::kEd25519;
using format::viewOf;

constexpr QByteArrayView kScrypt = "Sc";
constexpr QByteArrayView kNoKdf("\0\0", 2);
constexpr QByteArrayView kBlake2 = "B2";

// Layout of a secret key: signature algorithm, kdf algorithm, checksum algorithm, kdf salt, kdf
// opslimit and memlimit (little-endian), then the part a kdf encrypts: key id, secret key, checksum.
constexpr qsizetype kSaltOffset = 6;
constexpr qsizetype kSaltBytes = 32;
constexpr qsizetype kOpsLimitOffset = kSaltOffset + kSaltBytes;
constexpr qsizetype kMemLimitOffset = kOpsLimitOffset + 8;
constexpr qsizetype kEncryptedOffset = kMemLimitOffset + 8;
constexpr qsizetype kEncryptedBytes = 8 + 64 + 32;
constexpr qsizetype kSecretKeyBytes = kEncryptedOffset + kEncryptedBytes;
constexpr int kChecksumBytes = 32;

// An encrypted key names its own scrypt cost; a damaged or hostile file must not make us allocate
// without bound.
constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{4} << 30;

const std::uint8_t* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const std::uint8_t*>(view.data());
}

std::uint64_t littleEndianAt(QByteArrayView bytes, qsizetype offset)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    }
    return value;
}

Ed25519Signature ed25519Sign(const std::uint8_t* seed, QByteArrayView message)
{
    const detail::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    if (!key) {
        detail::throwOpenSslFailure(QStringLiteral("The secret key is not an Ed25519 key"));
    }
    const detail::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot start an Ed25519 signature"));
    }
    Ed25519Signature signature{};
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytesOf(message),
                       static_cast<std::size_t>(message.size())) != 1 ||
        length != signature.size()) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot make an Ed25519 signature"));
    }
    return signature;
}

Ed25519PublicKey ed25519PublicOf(const std::uint8_t* seed)
{
    const detail::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    Ed25519PublicKey publicKey{};
    std::size_t length = publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot derive the Ed25519 public key"));
    }
    return publicKey;
}

struct ScryptCost {
    std::uint64_t n = 0;
    std::uint64_t r = 0;
    std::uint64_t p = 0;
};

// The scrypt parameters that libsodium's crypto_pwhash_scryptsalsa208sha256, which minisign uses,
// derives from an operations limit and a memory limit.
ScryptCost scryptCost(std::uint64_t opsLimit, std::uint64_t memLimit)
{
    opsLimit = std::max<std::uint64_t>(opsLimit, 32768);
    ScryptCost cost;
    cost.r = 8;
    std::uint64_t maxN = 0;
    if (opsLimit < memLimit / 32) {
        cost.p = 1;
        maxN = opsLimit / (cost.r * 4);
    } else {
        maxN = memLimit / (cost.r * 128);
    }
    int nLog2 = 1;
    while (nLog2 < 63 && (std::uint64_t{1} << nLog2) <= maxN / 2) {
        ++nLog2;
    }
    cost.n = std::uint64_t{1} << nLog2;
    if (cost.p == 0) {
        const std::uint64_t maxRp = std::min<std::uint64_t>((opsLimit / 4) / cost.n, 0x3fffffff);
        cost.p = maxRp / cost.r;
    }
    return cost;
}

QByteArray scryptKeyStream(QByteArrayView password, QByteArrayView salt, std::uint64_t opsLimit, std::uint64_t memLimit,
                           qsizetype length)
{
    const ScryptCost cost = scryptCost(opsLimit, memLimit);
    if (cost.p == 0 || cost.n > kMaxScryptMemory / (128 * cost.r)) {
        throw VerifyFailure(QStringLiteral("The secret key asks for an unreasonable password-derivation cost"));
    }
    // OpenSSL refuses to use more memory than it is allowed; allow what these parameters need.
    const std::uint64_t memory = 128 * cost.r * (cost.n + 2) + 128 * cost.r * cost.p;
    QByteArray stream(length, Qt::Uninitialized);
    if (EVP_PBE_scrypt(password.data(), static_cast<std::size_t>(password.size()), bytesOf(salt),
                       static_cast<std::size_t>(salt.size()), cost.n, cost.r, cost.p, memory + (1 << 20),
                       reinterpret_cast<unsigned char*>(stream.data()), static_cast<std::size_t>(length)) != 1) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot derive the key from the password"));
    }
    return stream;
}

QByteArray keyChecksum(const KeyId& keyId, const std::array<std::uint8_t, 64>& secret)
{
    return blake2b(QByteArray(kEd25519.toByteArray() + viewOf(keyId) + viewOf(secret)), kChecksumBytes);
}

} // namespace

QByteArray defaultTrustedComment(std::int64_t unixTime, QByteArrayView fileName, Algorithm algorithm)
{
    QByteArray comment = "timestamp:" + QByteArray::number(static_cast<qlonglong>(unixTime)) + "\tfile:";
    comment += fileName;
    if (algorithm == Algorithm::Prehashed) {
        comment += "\thashed";
    }
    return comment;
}

SecretKey SecretKey::generate()
{
    SecretKey key;
    const detail::Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::size_t seedLength = 32;
    std::size_t publicLength = 32;
    if (!pkey || EVP_PKEY_get_raw_private_key(pkey.get(), key.m_secret.data(), &seedLength) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), key.m_secret.data() + 32, &publicLength) != 1 || seedLength != 32 ||
        publicLength != 32) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot generate an Ed25519 key pair"));
    }
    if (RAND_bytes(key.m_keyId.data(), static_cast<int>(key.m_keyId.size())) != 1) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot draw a random key id"));
    }
    return key;
}

namespace {

QByteArray secretKeyBytes(QByteArrayView fileText)
{
    const QList<QByteArrayView> lines = format::contentLines(fileText);
    if (lines.size() != 2 || !format::isUntrustedCommentLine(lines[0])) {
        throw VerifyFailure(QStringLiteral("The secret key is not a minisign secret key file"));
    }
    QByteArray bytes = format::decodeBase64(lines[1], kSecretKeyBytes, QStringLiteral("secret key"));
    if (!bytes.startsWith(kEd25519)) {
        throw VerifyFailure(QStringLiteral("The secret key is not an Ed25519 minisign key"));
    }
    const QByteArrayView kdf = QByteArrayView(bytes).sliced(2, 2);
    if (kdf != kNoKdf && kdf != kScrypt) {
        throw VerifyFailure(QStringLiteral("The secret key is protected by an unsupported method"));
    }
    if (QByteArrayView(bytes).sliced(4, 2) != kBlake2) {
        throw VerifyFailure(QStringLiteral("The secret key has an unsupported checksum"));
    }
    return bytes;
}

} // namespace

bool SecretKey::isEncrypted(QByteArrayView fileText)
{
    return QByteArrayView(secretKeyBytes(fileText)).sliced(2, 2) == kScrypt;
}

SecretKey SecretKey::parse(QByteArrayView fileText, QByteArrayView password)
{
    QByteArray bytes = secretKeyBytes(fileText);
    const bool encrypted = QByteArrayView(bytes).sliced(2, 2) == kScrypt;
    if (encrypted) {
        QByteArray stream = scryptKeyStream(password, QByteArrayView(bytes).sliced(kSaltOffset, kSaltBytes),
                                            littleEndianAt(bytes, kOpsLimitOffset),
                                            littleEndianAt(bytes, kMemLimitOffset), kEncryptedBytes);
        for (qsizetype i = 0; i < kEncryptedBytes; ++i) {
            bytes[kEncryptedOffset + i] = static_cast<char>(bytes[kEncryptedOffset + i] ^ stream[i]);
        }
        OPENSSL_cleanse(stream.data(), static_cast<std::size_t>(stream.size()));
    }
    SecretKey key;
    key.m_keyId = arrayAt<8>(bytes, kEncryptedOffset);
    key.m_secret = arrayAt<64>(bytes, kEncryptedOffset + 8);
    const QByteArrayView stored = QByteArrayView(bytes).sliced(kEncryptedOffset + 8 + 64, kChecksumBytes);
    const bool checksumMatches = keyChecksum(key.m_keyId, key.m_secret) == stored;
    // minisign 0.11 leaves the checksum of a key it writes with -W as zeros, so for a password-less
    // key zeros mean "not computed". The seed must still give the public half of the secret key.
    const bool unchecked = !encrypted && std::all_of(stored.begin(), stored.end(), [](char c) { return c == 0; });
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (!checksumMatches && !unchecked) {
        throw VerifyFailure(encrypted ? QStringLiteral("Wrong password for the secret key, or the key is damaged")
                                      : QStringLiteral("The secret key is damaged: its checksum does not match"));
    }
    if (ed25519PublicOf(key.m_secret.data()) != arrayAt<32>(viewOf(key.m_secret), 32)) {
        throw VerifyFailure(QStringLiteral("The secret key is damaged: its two halves do not belong together"));
    }
    return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : m_keyId(other.m_keyId)
    , m_secret(other.m_secret)
{
    other.wipe();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept
{
    if (this != &other) {
        m_keyId = other.m_keyId;
        m_secret = other.m_secret;
        other.wipe();
    }
    return *this;
}

SecretKey::~SecretKey()
{
    wipe();
}

void SecretKey::wipe() noexcept
{
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
}

PublicKey SecretKey::publicKey() const
{
    PublicKey key;
    key.keyId = m_keyId;
    key.key = arrayAt<32>(viewOf(m_secret), 32);
    return key;
}

QByteArray SecretKey::fileText() const
{
    // Salt and limits stay zero in a password-less key, as minisign -G -W leaves them.
    QByteArray bytes = kEd25519.toByteArray() + kNoKdf + kBlake2 + QByteArray(kSaltBytes + 8 + 8, '\0');
    bytes += viewOf(m_keyId);
    bytes += viewOf(m_secret);
    bytes += keyChecksum(m_keyId, m_secret);
    QByteArray text =
        format::kUntrustedPrefix.toByteArray() + "minisign secret key, not encrypted\n" + bytes.toBase64() + '\n';
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return text;
}

Signature SecretKey::sign(QByteArrayView message, QByteArrayView trustedComment, Algorithm algorithm) const
{
    if (trustedComment.contains('\n') || trustedComment.contains('\r')) {
        throw VerifyFailure(QStringLiteral("A trusted comment must be a single line"));
    }
    Signature signature;
    signature.algorithm = algorithm;
    signature.keyId = m_keyId;
    signature.untrustedComment = "signature from minisign secret key";
    signature.trustedComment = trustedComment.toByteArray();
    signature.signature = ed25519Sign(m_secret.data(), format::signedMessage(algorithm, message));
    signature.globalSignature =
        ed25519Sign(m_secret.data(), format::globalMessage(signature.signature, trustedComment));
    return signature;
}

} // namespace au::verify::minisign
