#include "verify/openssl_handles.h"

#include "common/error.h"

#include <QStringList>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

namespace au::verify::detail {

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
