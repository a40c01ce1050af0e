#include "verify/openssl_handles.h"

#include "common/error.h"

#include <QStringList>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

namespace au::verify::detail {

void MdCtxFree::operator()(EVP_MD_CTX* ctx) const noexcept
{
    EVP_MD_CTX_free(ctx);
}

void MdFree::operator()(EVP_MD* md) const noexcept
{
    EVP_MD_free(md);
}

void PkeyFree::operator()(EVP_PKEY* key) const noexcept
{
    EVP_PKEY_free(key);
}

void PkeyCtxFree::operator()(EVP_PKEY_CTX* ctx) const noexcept
{
    EVP_PKEY_CTX_free(ctx);
}

void throwOpenSslFailure(const QString& what)
{
    QStringList reasons;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        reasons << QString::fromUtf8(text.data());
    }
    if (reasons.isEmpty()) {
        throw VerifyFailure(what);
    }
    throw VerifyFailure(what + QStringLiteral(": ") + reasons.join(QStringLiteral("; ")));
}

void discardOpenSslErrors()
{
    ERR_clear_error();
}

} // namespace au::verify::detail
