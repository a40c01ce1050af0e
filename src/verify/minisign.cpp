#include "verify/minisign.h"

#include "common/error.h"
#include "verify/minisign_format.h"
#include "verify/openssl_handles.h"

#include <QList>
#include <QString>

#include <openssl/evp.h>

#include <algorithm>

namespace au::verify::minisign {

namespace {

using format::arrayAt;
using format::kEd25519;
using format::kPrehashed;
using format::kTrustedPrefix;
using format::kUntrustedPrefix;
using format::viewOf;

constexpr qsizetype kPublicKeyBytes = 2 + 8 + 32;
constexpr qsizetype kSignatureBytes = 2 + 8 + 64;
constexpr qsizetype kGlobalSignatureBytes = 64;

const std::uint8_t* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const std::uint8_t*>(view.data());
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

// minisign writes "untrusted comment: "; a line without the space after the colon is read as well.
QByteArray untrustedCommentOf(QByteArrayView line)
{
    QByteArrayView comment = line.sliced(kUntrustedPrefix.size() - 1);
    if (comment.startsWith(' ')) {
        comment = comment.sliced(1);
    }
    return comment.toByteArray();
}

QByteArray blake2b512(QByteArrayView message)
{
    const detail::Md md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
    if (!md) {
        detail::throwOpenSslFailure(AU_TR("verify", "BLAKE2b-512 is not available"));
    }
    QByteArray hash(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(message.data(), static_cast<std::size_t>(message.size()),
                   reinterpret_cast<unsigned char*>(hash.data()), &length, md.get(), nullptr) != 1) {
        detail::throwOpenSslFailure(AU_TR("verify", "Cannot compute a BLAKE2b-512 hash"));
    }
    hash.truncate(static_cast<qsizetype>(length));
    return hash;
}

bool ed25519Verifies(const Ed25519PublicKey& publicKey, QByteArrayView message, const Ed25519Signature& signature)
{
    const detail::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) {
        detail::throwOpenSslFailure(AU_TR("verify", "The public key is not an Ed25519 key"));
    }
    const detail::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        detail::throwOpenSslFailure(AU_TR("verify", "Cannot start an Ed25519 verification"));
    }
    const int result = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytesOf(message),
                                        static_cast<std::size_t>(message.size()));
    if (result != 1) {
        // A signature that does not verify leaves a reason on the queue; it is our answer, not an error.
        detail::discardOpenSslErrors();
    }
    return result == 1;
}

} // namespace

namespace format {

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

QByteArray decodeBase64(QByteArrayView line, qsizetype expectedBytes, const Message& what)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(trimmed(line).toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        throw VerifyFailure(reason::kSigBad, AU_TR("verify", "The %1 is not valid base64").arg(what));
    }
    if (decoded.decoded.size() != expectedBytes) {
        throw VerifyFailure(reason::kSigBad, AU_TR("verify", "The %1 has %2 bytes instead of %3")
                                                 .arg(what)
                                                 .arg(decoded.decoded.size())
                                                 .arg(expectedBytes));
    }
    return decoded.decoded;
}

QByteArray signedMessage(Algorithm algorithm, QByteArrayView message)
{
    return algorithm == Algorithm::Prehashed ? blake2b512(message) : message.toByteArray();
}

QByteArray globalMessage(const Ed25519Signature& signature, QByteArrayView trustedComment)
{
    QByteArray message = viewOf(signature).toByteArray();
    message.append(trustedComment);
    return message;
}

} // namespace format

QByteArray keyIdText(const KeyId& id)
{
    QByteArray reversed = viewOf(id).toByteArray();
    std::reverse(reversed.begin(), reversed.end());
    return reversed.toHex().toUpper();
}

PublicKey PublicKey::parse(QByteArrayView text)
{
    const QList<QByteArrayView> lines = format::contentLines(text);
    QByteArrayView keyLine;
    if (lines.size() == 1 && !format::isUntrustedCommentLine(lines[0])) {
        keyLine = lines[0];
    } else if (lines.size() == 2 && format::isUntrustedCommentLine(lines[0])) {
        keyLine = lines[1];
    } else if (lines.isEmpty()) {
        throw VerifyFailure(reason::kSigKey, AU_TR("verify", "The public key is empty"));
    } else {
        throw VerifyFailure(reason::kSigKey,
                            AU_TR("verify", "The public key is neither a key line nor a minisign public key file"));
    }
    // A key line that does not decode is the site's setting to correct, as every other flaw of the key.
    QByteArray bytes;
    try {
        bytes = format::decodeBase64(keyLine, kPublicKeyBytes, AU_TR("verify", "public key"));
    } catch (const VerifyFailure& failure) {
        throw VerifyFailure(reason::kSigKey, failure.message());
    }
    if (!bytes.startsWith(kEd25519)) {
        throw VerifyFailure(reason::kSigKey, AU_TR("verify", "The public key is not an Ed25519 minisign key"));
    }
    PublicKey key;
    key.keyId = arrayAt<8>(bytes, 2);
    key.key = arrayAt<32>(bytes, 10);
    return key;
}

QByteArray PublicKey::base64() const
{
    return QByteArray(kEd25519.toByteArray() + viewOf(keyId) + viewOf(key)).toBase64();
}

QByteArray PublicKey::fileText() const
{
    return kUntrustedPrefix.toByteArray() + "minisign public key " + keyIdText(keyId) + '\n' + base64() + '\n';
}

Signature Signature::parse(QByteArrayView text)
{
    const QList<QByteArrayView> lines = format::contentLines(text);
    if (lines.size() != 4 || !format::isUntrustedCommentLine(lines[0]) || !lines[2].startsWith(kTrustedPrefix)) {
        throw VerifyFailure(reason::kSigBad, AU_TR("verify", "The signature is not a minisign signature file"));
    }
    const QByteArray first = format::decodeBase64(lines[1], kSignatureBytes, AU_TR("verify", "signature"));
    Signature signature;
    if (first.startsWith(kPrehashed)) {
        signature.algorithm = Algorithm::Prehashed;
    } else if (first.startsWith(kEd25519)) {
        signature.algorithm = Algorithm::Legacy;
    } else {
        throw VerifyFailure(reason::kSigBad, AU_TR("verify", "The signature uses an unsupported algorithm \"%1\"")
                                                 .arg(QString::fromLatin1(first.first(2).toHex())));
    }
    signature.keyId = arrayAt<8>(first, 2);
    signature.signature = arrayAt<64>(first, 10);
    signature.untrustedComment = untrustedCommentOf(lines[0]);
    signature.trustedComment = lines[2].sliced(kTrustedPrefix.size()).toByteArray();
    const QByteArray global =
        format::decodeBase64(lines[3], kGlobalSignatureBytes, AU_TR("verify", "global signature"));
    signature.globalSignature = arrayAt<64>(global, 0);
    return signature;
}

QByteArray Signature::fileText() const
{
    const QByteArrayView algorithmName = algorithm == Algorithm::Prehashed ? kPrehashed : kEd25519;
    return kUntrustedPrefix.toByteArray() + untrustedComment + '\n' +
           QByteArray(algorithmName.toByteArray() + viewOf(keyId) + viewOf(signature)).toBase64() + '\n' +
           kTrustedPrefix.toByteArray() + trustedComment + '\n' + viewOf(globalSignature).toByteArray().toBase64() +
           '\n';
}

void verify(const PublicKey& key, const Signature& signature, QByteArrayView message)
{
    if (signature.keyId != key.keyId) {
        throw VerifyFailure(
            reason::kSigKey,
            AU_TR("verify", "The signature was made with key %1, not with the trusted key %2")
                .arg(QString::fromLatin1(keyIdText(signature.keyId)), QString::fromLatin1(keyIdText(key.keyId))));
    }
    if (!ed25519Verifies(key.key, format::signedMessage(signature.algorithm, message), signature.signature)) {
        throw VerifyFailure(reason::kSigBad, AU_TR("verify", "The signature does not match the signed file"));
    }
    if (!ed25519Verifies(key.key, format::globalMessage(signature.signature, signature.trustedComment),
                         signature.globalSignature)) {
        throw VerifyFailure(reason::kSigBad, AU_TR("verify", "The trusted comment of the signature has been altered"));
    }
}

} // namespace au::verify::minisign
