#include "verify/release_check.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "verify/minisign.h"
#include "verify/row_path.h"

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

void ReleaseCheck::checkSizes(QByteArrayView sha256sums, QByteArrayView minisig)
{
    if (isBlank(minisig)) {
        throw VerifyFailure(reason::kSigMissing, AU_TR("verify", "The digest list SHA256SUMS is not signed"));
    }
    if (sha256sums.size() > kMaxDigestListBytes) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("verify", "The digest list SHA256SUMS has %1 bytes, more than the %2 it may have")
                                .arg(sha256sums.size())
                                .arg(kMaxDigestListBytes));
    }
    if (minisig.size() > kMaxSignatureBytes) {
        throw VerifyFailure(
            reason::kSigList,
            AU_TR("verify", "The signature SHA256SUMS.minisig has %1 bytes, more than the %2 it may have")
                .arg(minisig.size())
                .arg(kMaxSignatureBytes));
    }
}

ReleaseCheck ReleaseCheck::verified(const KeyChain& keys, QByteArrayView sha256sums, QByteArrayView minisig)
{
    const minisign::Signature signature = minisign::Signature::parse(minisig);
    verifyWithChain(keys, signature, sha256sums);
    std::optional<ReleaseStatement> statement;
    if (ReleaseStatement::looksLikeStatement(signature.trustedComment)) {
        statement = ReleaseStatement::parse(signature.trustedComment);
    }
    return ReleaseCheck(DigestList::parse(sha256sums), std::move(statement), signature.keyId);
}

ReleaseCheck ReleaseCheck::fromFiles(QByteArrayView publicKeyText, QByteArrayView sha256sums, QByteArrayView minisig)
{
    if (isBlank(publicKeyText)) {
        throw VerifyFailure(reason::kSigKey,
                            AU_TR("verify", "No public key is configured to check the release signature"));
    }
    checkSizes(sha256sums, minisig);
    return verified(KeyChain::fromSetting(publicKeyText), sha256sums, minisig);
}

ReleaseCheck ReleaseCheck::fromFiles(const KeyChain& keys, QByteArrayView sha256sums, QByteArrayView minisig)
{
    if (keys.trusted().isEmpty() && keys.memory().retired.isEmpty()) {
        throw VerifyFailure(reason::kSigKey,
                            AU_TR("verify", "No public key is configured to check the release signature"));
    }
    checkSizes(sha256sums, minisig);
    return verified(keys, sha256sums, minisig);
}

void ReleaseCheck::acceptIndex(QByteArrayView releaseIndex)
{
    if (releaseIndex.size() > kMaxReleaseIndexBytes) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("verify", "The release index RELEASE has %1 bytes, more than the %2 it may have")
                                .arg(releaseIndex.size())
                                .arg(kMaxReleaseIndexBytes));
    }
    expect(kIndexPath, Sha256::of(releaseIndex));
    ReleaseIndex index = ReleaseIndex::parse(releaseIndex);
    for (const QByteArray& path : m_list.paths()) {
        if (path != kIndexPath && !index.size(path)) {
            throw VerifyFailure(
                reason::kSigList,
                AU_TR("verify", "The release index RELEASE gives no size for %1, which SHA256SUMS lists")
                    .arg(decodeGbk(path)));
        }
    }
    for (const QByteArray& path : index.sizedPaths()) {
        if (!m_list.find(path)) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "The release index RELEASE gives a size for %1, which SHA256SUMS does "
                                                "not list")
                                    .arg(decodeGbk(path)));
        }
    }
    // RELEASE cannot easily state its own size; when it does, the statement must be true.
    if (const auto own = index.size(kIndexPath); own && *own != releaseIndex.size()) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("verify", "The release index RELEASE gives itself another size than it has"));
    }
    for (const ReleasePatch& patch : index.patches()) {
        if (!m_list.find(patch.target) || !m_list.find(patch.patchPath)) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "The release index RELEASE names a patch for %1 that SHA256SUMS does "
                                                "not list")
                                    .arg(decodeGbk(patch.target)));
        }
    }
    m_index = std::move(index);
}

void ReleaseCheck::acceptPrograms(QByteArrayView programs)
{
    expectContent(ProgramList::kPath, programs);
    ProgramList list = ProgramList::parse(programs);
    for (const QByteArray& path : list.paths()) {
        if (!m_list.find(path)) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "The program list PROGRAMS names %1, which SHA256SUMS does not list")
                                    .arg(decodeGbk(path)));
        }
    }
    m_programs = std::move(list);
}

bool ReleaseCheck::isProgram(QByteArrayView path) const
{
    return m_programs && m_programs->contains(path);
}

void ReleaseCheck::expect(QByteArrayView path, const Digest& digest) const
{
    const std::optional<Digest> listed = m_list.find(path);
    const QString shown = decodeGbk(path);
    if (!listed) {
        throw VerifyFailure(reason::kSigDigest, AU_TR("verify", "%1 is not in the signed digest list").arg(shown));
    }
    if (*listed != digest) {
        throw VerifyFailure(reason::kSigDigest,
                            AU_TR("verify", "%1 does not match its digest in the signed digest list").arg(shown));
    }
}

void ReleaseCheck::expectContent(QByteArrayView path, QByteArrayView content) const
{
    if (const auto size = signedSize(path); size && *size != content.size()) {
        throw VerifyFailure(reason::kSigSize, AU_TR("verify", "%1 has %2 bytes, but its signed size is %3")
                                                  .arg(decodeGbk(path))
                                                  .arg(content.size())
                                                  .arg(*size));
    }
    expect(path, Sha256::of(content));
}

std::optional<std::int64_t> ReleaseCheck::signedSize(QByteArrayView path) const
{
    if (!m_index || !m_list.find(path)) {
        return std::nullopt;
    }
    return m_index->size(path);
}

QList<ReleasePatch> ReleaseCheck::patches() const
{
    return m_index ? m_index->patches() : QList<ReleasePatch>();
}

QByteArray ReleaseCheck::pathOfRow(QByteArrayView caption, QByteArrayView kind)
{
    return rowPathOf(caption, kind).path;
}

} // namespace au::verify
