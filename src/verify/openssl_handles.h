#pragma once

#include "common/c_deleter.h"
#include "common/message.h"

#include <QString>

#include <openssl/types.h>

#include <memory>

// The clean-up functions of the handles below, declared as <openssl/evp.h> declares them, so that
// the handle types can name their deleters while the rest of that header stays out of sight. Where
// both declarations meet, the compiler holds them to each other. The names are the library's.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
void EVP_MD_CTX_free(EVP_MD_CTX* ctx);
void EVP_MD_free(EVP_MD* md);
void EVP_PKEY_free(EVP_PKEY* pkey);
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx);
}
// NOLINTEND(readability-identifier-naming)

// The OpenSSL handles of this folder and the one way their failures leave it. Only the opaque types
// of <openssl/types.h> are visible here, so a user of the verify library never reaches a raw handle.
namespace au::verify::detail {

using MdCtx = std::unique_ptr<EVP_MD_CTX, CDeleter<&EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, CDeleter<&EVP_MD_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, CDeleter<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CDeleter<&EVP_PKEY_CTX_free>>;

// Throws VerifyFailure with what was being done and the texts of OpenSSL's error queue, which it
// empties, so that a later call does not report a stale error as its own.
[[noreturn]] void throwOpenSslFailure(const Message& what);
[[noreturn]] inline void throwOpenSslFailure(const QString& what)
{
    throwOpenSslFailure(Message::plain(what));
}

// Empties OpenSSL's error queue after a call whose failure is an expected answer, such as a
// signature that does not verify.
void discardOpenSslErrors();

} // namespace au::verify::detail
