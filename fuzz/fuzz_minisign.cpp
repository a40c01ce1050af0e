#include "common/error.h"
#include "signing/secret_key.h"
#include "verify/minisign.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Key and signature files come from people and servers; each parser must either refuse the text with
// VerifyFailure or give a value that writes back to a file it reads the same way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace ms = au::verify::minisign;
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const ms::PublicKey key = ms::PublicKey::parse(text);
        const ms::PublicKey again = ms::PublicKey::parse(key.fileText());
        if (again.keyId != key.keyId || again.key != key.key) {
            std::abort();
        }
    } catch (const au::VerifyFailure&) {
    }
    try {
        const ms::Signature signature = ms::Signature::parse(text);
        const ms::Signature again = ms::Signature::parse(signature.fileText());
        if (again.signature != signature.signature || again.trustedComment != signature.trustedComment) {
            std::abort();
        }
    } catch (const au::VerifyFailure&) {
    }
    try {
        // Encrypted keys would spend the run in scrypt; their layout is parsed like a plain key's.
        if (!ms::SecretKey::isEncrypted(text)) {
            static_cast<void>(ms::SecretKey::parse(text));
        }
    } catch (const au::VerifyFailure&) {
    }
    return 0;
}
