#pragma once

#include <QString>

#include <openssl/types.h>

#include <memory>

// The OpenSSL handles of this folder and the one way their failures leave it. Only the opaque types
// of <openssl/types.h> are visible here, so a user of the verify library never reaches a raw handle.
namespace au::verify::detail {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept;
};
struct MdFree {
    void operator()(EVP_MD* md) const noexcept;
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept;
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept;
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Throws VerifyFailure with what was being done and the texts of OpenSSL's error queue, which it
// empties, so that a later call does not report a stale error as its own.
[[noreturn]] void throwOpenSslFailure(const QString& what);

// Empties OpenSSL's error queue after a call whose failure is an expected answer, such as a
// signature that does not verify.
void discardOpenSslErrors();

} // namespace au::verify::detail
