#include "verify/sha256.h"

#include "common/hex_digit.h"

#include <QString>

#include <openssl/evp.h>

namespace au::verify {

namespace {

void start(EVP_MD_CTX* ctx)
{
    if (EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) != 1) {
        detail::throwOpenSslFailure(AU_TR("verify", "Cannot start a SHA-256 digest"));
    }
}

} // namespace

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx) {
        detail::throwOpenSslFailure(AU_TR("verify", "Cannot create a SHA-256 digest"));
    }
    start(m_ctx.get());
}

void Sha256::update(QByteArrayView bytes)
{
    if (bytes.isEmpty()) {
        return;
    }
    if (EVP_DigestUpdate(m_ctx.get(), bytes.data(), static_cast<std::size_t>(bytes.size())) != 1) {
        detail::throwOpenSslFailure(AU_TR("verify", "Cannot compute a SHA-256 digest"));
    }
}

Digest Sha256::finish()
{
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        detail::throwOpenSslFailure(AU_TR("verify", "Cannot finish a SHA-256 digest"));
    }
    start(m_ctx.get());
    return digest;
}

Digest Sha256::of(QByteArrayView bytes)
{
    Sha256 sha;
    sha.update(bytes);
    return sha.finish();
}

QByteArray digestToHex(const Digest& digest)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size()))
        .toHex();
}

std::optional<Digest> digestFromHex(QByteArrayView hex)
{
    Digest digest{};
    if (hex.size() != 2 * static_cast<qsizetype>(digest.size())) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const int high = hexDigitValue(hex[i]);
        const int low = hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        digest[static_cast<std::size_t>(i / 2)] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

} // namespace au::verify
