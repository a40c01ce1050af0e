#include "verify/minisign.h"

#include "common/error.h"
#include "verify/blake2b.h"
#include "verify/openssl_handles.h"

#include <QList>
#include <QString>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace au::verify::minisign {

namespace {

constexpr QByteArrayView kUntrustedPrefix = "untrusted comment: ";
constexpr QByteArrayView kTrustedPrefix = "trusted comment: ";
constexpr QByteArrayView kEd25519 = "Ed";
constexpr QByteArrayView kPrehashed = "ED";
constexpr QByteArrayView kScrypt = "Sc";
constexpr QByteArrayView kNoKdf("\0\0", 2);
constexpr QByteArrayView kBlake2 = "B2";

constexpr qsizetype kPublicKeyBytes = 2 + 8 + 32;
constexpr qsizetype kSignatureBytes = 2 + 8 + 64;
constexpr qsizetype kGlobalSignatureBytes = 64;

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

QByteArray joined(std::initializer_list<QByteArrayView> parts)
{
    QByteArray out;
    for (const QByteArrayView part : parts) {
        out.append(part);
    }
    return out;
}

const std::uint8_t* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const std::uint8_t*>(view.data());
}

template <std::size_t N> QByteArrayView viewOf(const std::array<std::uint8_t, N>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(N)};
}

template <std::size_t N> std::array<std::uint8_t, N> arrayAt(QByteArrayView bytes, qsizetype offset)
{
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data() + offset, N);
    return out;
}

std::uint64_t littleEndianAt(QByteArrayView bytes, qsizetype offset)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    }
    return value;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && isBlank(text.back())) {
        text.chop(1);
    }
    return text;
}

// The lines of a file that are not blank, each without its line end (LF or CR LF). Other blanks
// stay, because the trusted comment is signed exactly as it stands, trailing blanks included.
QList<QByteArrayView> contentLines(QByteArrayView text)
{
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) {
            end = text.size();
        }
        QByteArrayView line = text.sliced(start, end - start);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (!trimmed(line).isEmpty()) {
            lines.append(line);
        }
        start = end + 1;
    }
    return lines;
}

bool isUntrustedCommentLine(QByteArrayView line)
{
    return line.startsWith(kUntrustedPrefix.chopped(1));
}

// minisign writes "untrusted comment: "; a line without the space after the colon is read as well.
QByteArray untrustedCommentOf(QByteArrayView line)
{
    QByteArrayView comment = line.sliced(kUntrustedPrefix.size() - 1);
    if (comment.startsWith(' ')) {
        comment = comment.sliced(1);
    }
    return comment.toByteArray();
}

QByteArray decodeBase64(QByteArrayView line, qsizetype expectedBytes, const QString& what)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(trimmed(line).toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        throw VerifyFailure(QStringLiteral("The %1 is not valid base64").arg(what));
    }
    if (decoded.decoded.size() != expectedBytes) {
        throw VerifyFailure(QStringLiteral("The %1 has %2 bytes instead of %3")
                                .arg(what)
                                .arg(decoded.decoded.size())
                                .arg(expectedBytes));
    }
    return decoded.decoded;
}

QByteArray blake2b512(QByteArrayView message)
{
    const detail::Md md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
    if (!md) {
        detail::throwOpenSslFailure(QStringLiteral("BLAKE2b-512 is not available"));
    }
    QByteArray hash(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(message.data(), static_cast<std::size_t>(message.size()),
                   reinterpret_cast<unsigned char*>(hash.data()), &length, md.get(), nullptr) != 1) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot compute a BLAKE2b-512 hash"));
    }
    hash.truncate(static_cast<qsizetype>(length));
    return hash;
}

bool ed25519Verifies(const Ed25519PublicKey& publicKey, QByteArrayView message, const Ed25519Signature& signature)
{
    const detail::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) {
        detail::throwOpenSslFailure(QStringLiteral("The public key is not an Ed25519 key"));
    }
    const detail::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        detail::throwOpenSslFailure(QStringLiteral("Cannot start an Ed25519 verification"));
    }
    const int result = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytesOf(message),
                                        static_cast<std::size_t>(message.size()));
    if (result != 1) {
        // A signature that does not verify leaves a reason on the queue; it is our answer, not an error.
        detail::discardOpenSslErrors();
    }
    return result == 1;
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

QByteArray signedMessage(Algorithm algorithm, QByteArrayView message)
{
    return algorithm == Algorithm::Prehashed ? blake2b512(message) : message.toByteArray();
}

QByteArray globalMessage(const Ed25519Signature& signature, QByteArrayView trustedComment)
{
    return joined({viewOf(signature), trustedComment});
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
    return blake2b(joined({kEd25519, viewOf(keyId), viewOf(secret)}), kChecksumBytes);
}

} // namespace

QByteArray keyIdText(const KeyId& id)
{
    QByteArray reversed = viewOf(id).toByteArray();
    std::reverse(reversed.begin(), reversed.end());
    return reversed.toHex().toUpper();
}

PublicKey PublicKey::parse(QByteArrayView text)
{
    const QList<QByteArrayView> lines = contentLines(text);
    QByteArrayView keyLine;
    if (lines.size() == 1 && !isUntrustedCommentLine(lines[0])) {
        keyLine = lines[0];
    } else if (lines.size() == 2 && isUntrustedCommentLine(lines[0])) {
        keyLine = lines[1];
    } else if (lines.isEmpty()) {
        throw VerifyFailure(QStringLiteral("The public key is empty"));
    } else {
        throw VerifyFailure(QStringLiteral("The public key is neither a key line nor a minisign public key file"));
    }
    const QByteArray bytes = decodeBase64(keyLine, kPublicKeyBytes, QStringLiteral("public key"));
    if (!bytes.startsWith(kEd25519)) {
        throw VerifyFailure(QStringLiteral("The public key is not an Ed25519 minisign key"));
    }
    PublicKey key;
    key.keyId = arrayAt<8>(bytes, 2);
    key.key = arrayAt<32>(bytes, 10);
    return key;
}

QByteArray PublicKey::base64() const
{
    return joined({kEd25519, viewOf(keyId), viewOf(key)}).toBase64();
}

QByteArray PublicKey::fileText() const
{
    return kUntrustedPrefix.toByteArray() + "minisign public key " + keyIdText(keyId) + '\n' + base64() + '\n';
}

Signature Signature::parse(QByteArrayView text)
{
    const QList<QByteArrayView> lines = contentLines(text);
    if (lines.size() != 4 || !isUntrustedCommentLine(lines[0]) || !lines[2].startsWith(kTrustedPrefix)) {
        throw VerifyFailure(QStringLiteral("The signature is not a minisign signature file"));
    }
    const QByteArray first = decodeBase64(lines[1], kSignatureBytes, QStringLiteral("signature"));
    Signature signature;
    if (first.startsWith(kPrehashed)) {
        signature.algorithm = Algorithm::Prehashed;
    } else if (first.startsWith(kEd25519)) {
        signature.algorithm = Algorithm::Legacy;
    } else {
        throw VerifyFailure(QStringLiteral("The signature uses an unsupported algorithm \"%1\"")
                                .arg(QString::fromLatin1(first.first(2).toHex())));
    }
    signature.keyId = arrayAt<8>(first, 2);
    signature.signature = arrayAt<64>(first, 10);
    signature.untrustedComment = untrustedCommentOf(lines[0]);
    signature.trustedComment = lines[2].sliced(kTrustedPrefix.size()).toByteArray();
    const QByteArray global = decodeBase64(lines[3], kGlobalSignatureBytes, QStringLiteral("global signature"));
    signature.globalSignature = arrayAt<64>(global, 0);
    return signature;
}

QByteArray Signature::fileText() const
{
    const QByteArrayView algorithmName = algorithm == Algorithm::Prehashed ? kPrehashed : kEd25519;
    return kUntrustedPrefix.toByteArray() + untrustedComment + '\n' +
           joined({algorithmName, viewOf(keyId), viewOf(signature)}).toBase64() + '\n' + kTrustedPrefix.toByteArray() +
           trustedComment + '\n' + viewOf(globalSignature).toByteArray().toBase64() + '\n';
}

void verify(const PublicKey& key, const Signature& signature, QByteArrayView message)
{
    if (signature.keyId != key.keyId) {
        throw VerifyFailure(
            QStringLiteral("The signature was made with key %1, not with the trusted key %2")
                .arg(QString::fromLatin1(keyIdText(signature.keyId)), QString::fromLatin1(keyIdText(key.keyId))));
    }
    if (!ed25519Verifies(key.key, signedMessage(signature.algorithm, message), signature.signature)) {
        throw VerifyFailure(QStringLiteral("The signature does not match the signed file"));
    }
    if (!ed25519Verifies(key.key, globalMessage(signature.signature, signature.trustedComment),
                         signature.globalSignature)) {
        throw VerifyFailure(QStringLiteral("The trusted comment of the signature has been altered"));
    }
}

QByteArray defaultTrustedComment(std::int64_t unixTime, QByteArrayView fileName, Algorithm algorithm)
{
    QByteArray comment =
        joined({"timestamp:", QByteArray::number(static_cast<qlonglong>(unixTime)), "\tfile:", fileName});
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
    const QList<QByteArrayView> lines = contentLines(fileText);
    if (lines.size() != 2 || !isUntrustedCommentLine(lines[0])) {
        throw VerifyFailure(QStringLiteral("The secret key is not a minisign secret key file"));
    }
    QByteArray bytes = decodeBase64(lines[1], kSecretKeyBytes, QStringLiteral("secret key"));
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
    QByteArray bytes = joined({kEd25519, kNoKdf, kBlake2, QByteArray(kSaltBytes + 8 + 8, '\0')});
    bytes += viewOf(m_keyId);
    bytes += viewOf(m_secret);
    bytes += keyChecksum(m_keyId, m_secret);
    QByteArray text = kUntrustedPrefix.toByteArray() + "minisign secret key, not encrypted\n" + bytes.toBase64() + '\n';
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
    signature.signature = ed25519Sign(m_secret.data(), signedMessage(algorithm, message));
    signature.globalSignature = ed25519Sign(m_secret.data(), globalMessage(signature.signature, trustedComment));
    return signature;
}

} // namespace au::verify::minisign
