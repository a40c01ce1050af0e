#include "verify/openssl_handles.h"

#include "common/error.h"

#include <QStringList>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

namespace au::verify::detail {

void throwOpenSslFailure(const Message& what)
{
    QStringList reasons;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        reasons << QString::fromUtf8(text.data());
    }
    if (reasons.isEmpty()) {
        throw VerifyFailure(reason::kSigBad, what);
    }
    throw VerifyFailure(reason::kSigBad,
                        Message::plain(QStringLiteral("%1: %2")).arg(what).arg(reasons.join(QStringLiteral("; "))));
}

void discardOpenSslErrors()
{
    ERR_clear_error();
}

} // namespace au::verify::detail
