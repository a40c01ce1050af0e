#include "verify/release_check.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "verify/minisign.h"

#include <QString>

#include <algorithm>

namespace au::verify {

namespace {

bool isBlank(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

} // namespace

ReleaseCheck ReleaseCheck::fromFiles(QByteArrayView publicKeyText, QByteArrayView sha256sums, QByteArrayView minisig)
{
    if (isBlank(publicKeyText)) {
        throw VerifyFailure(QStringLiteral("No public key is configured to check the release signature"));
    }
    if (isBlank(minisig)) {
        throw VerifyFailure(QStringLiteral("The digest list SHA256SUMS is not signed"));
    }
    const minisign::PublicKey key = minisign::PublicKey::parse(publicKeyText);
    const minisign::Signature signature = minisign::Signature::parse(minisig);
    minisign::verify(key, signature, sha256sums);
    return ReleaseCheck(DigestList::parse(sha256sums));
}

void ReleaseCheck::expect(QByteArrayView path, const Digest& digest) const
{
    const std::optional<Digest> listed = m_list.find(path);
    const QString shown = decodeGbk(path);
    if (!listed) {
        throw VerifyFailure(QStringLiteral("%1 is not in the signed digest list").arg(shown));
    }
    if (*listed != digest) {
        throw VerifyFailure(QStringLiteral("%1 does not match its digest in the signed digest list").arg(shown));
    }
}

QByteArray ReleaseCheck::pathOfRow(QByteArrayView caption, QByteArrayView kind)
{
    if (gbkEqualsIgnoreCase(kind, "BIN")) {
        return "bin/" + (caption.size() > 4 ? caption.sliced(4) : QByteArrayView()).toByteArray();
    }
    QByteArray path = caption.toByteArray();
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isGbkLeadByte(path[i]) && i + 1 < path.size()) {
            ++i;
        } else if (path[i] == '\\') {
            path[i] = '/';
        }
    }
    return path;
}

} // namespace au::verify
