#include "update/check/signed_release.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "install/installation_files.h"
#include "net/file_source.h"
#include "update/check/release_admission.h"
#include "update/installation.h"
#include "update/pipeline/download_plan.h"
#include "update/update_log.h"

#include <QFile>

namespace au {

namespace {

// Where the installation remembers the newest release statement it accepted: a file of its own, so
// that a site's own settings never hold it, and a copied Davazire.inf never carries it along.
const QString kAcceptedStatementFile = QStringLiteral(".autoupdate-release");
// The path of the release notes in the product folder, as the signed list names them.
const QByteArray kNotesFile = QByteArrayLiteral("bin/updatelog.txt");

} // namespace

SignedRelease fetchSignedRelease(net::FileSource& source, const QByteArray& productDir, const verify::KeyChain& keys)
{
    const auto fetch = [&](const QByteArray& name, std::int64_t maxBytes) {
        try {
            return source.fetchSmall(productDir + name, maxBytes);
        } catch (const OversizedTransfer& failure) {
            throw VerifyFailure(reason::kSigList, AU_TR("check", "%1 is longer than any signed release may have it: %2")
                                                      .arg(QString::fromLatin1(name))
                                                      .arg(failure.message()));
        } catch (const FtpReplyFailure& failure) {
            throw VerifyFailure(reason::kSigMissing,
                                AU_TR("check", "The FTP server has no signed release: it refused %1 (%2). Ask the "
                                               "publisher to publish the release with autoupdate-publish.")
                                    .arg(decodeGbk(QByteArray(productDir + name)))
                                    .arg(failure.message()));
        }
    };
    const QByteArray sums = fetch("SHA256SUMS", verify::kMaxDigestListBytes);
    const QByteArray signature = fetch("SHA256SUMS.minisig", verify::kMaxSignatureBytes);
    verify::ReleaseCheck release = verify::ReleaseCheck::fromFiles(keys, sums, signature);
    const QByteArray index = fetch(verify::ReleaseCheck::kIndexPath.toByteArray(), verify::kMaxReleaseIndexBytes);
    release.acceptIndex(index);
    qCInfo(lcUpdate) << "the signed release verified:" << release.list().size() << "file(s)";
    return {std::move(release), {sums, signature, index, {}}};
}

QByteArray fetchSigned(net::FileSource& source, const verify::ReleaseCheck& release, const QByteArray& signedPath,
                       const QByteArray& remotePath)
{
    // Nothing is fetched that the signed list does not name, and never more bytes than its signed size.
    const std::optional<std::int64_t> size = release.signedSize(signedPath);
    if (!size) {
        throw VerifyFailure(reason::kSigDigest,
                            AU_TR("check", "%1 is not in the signed digest list of the release; ask the publisher "
                                           "to publish the release again with autoupdate-publish.")
                                .arg(decodeGbk(signedPath)));
    }
    QByteArray content;
    try {
        content = source.fetchSmall(remotePath, *size);
    } catch (const OversizedTransfer&) {
        throw VerifyFailure(reason::kSigSize,
                            AU_TR("check", "%1 on the server is longer than its signed size of %2 bytes: it is not "
                                           "the file the publisher signed. Nothing of it was kept; tell the "
                                           "publisher.")
                                .arg(decodeGbk(signedPath))
                                .arg(*size));
    } catch (const FtpReplyFailure& failure) {
        throw FtpReplyFailure(
            failure.code(), reason::kFtpRefused,
            AU_TR("check", "The FTP server refused %1: %2").arg(decodeGbk(remotePath)).arg(failure.message()));
    }
    release.expectContent(signedPath, content);
    return content;
}

std::optional<QByteArray> fetchReleaseNotes(net::FileSource& source, const verify::ReleaseCheck& release,
                                            const QByteArray& productDir)
{
    // Notes that the release does not sign are not shown; missing notes are no failure of the check. The
    // exact path comes first; a list that has them in other letters (Bin/updatelog.txt) is matched too.
    const std::optional<QByteArray> signedNotes = release.list().find(kNotesFile)
                                                      ? std::optional<QByteArray>(kNotesFile)
                                                      : SignedNames(release.list().paths()).match(kNotesFile);
    if (!signedNotes) {
        qCInfo(lcUpdate) << "the signed release has no release notes";
        return std::nullopt;
    }
    // The product's own servers answer the Windows form of the path; a Unix server (case-sensitive,
    // "/" only) never finds it, so the second form is tried once when the first fails. Notes that
    // arrive but do not verify fail the check like any other file of the release.
    const QByteArray windowsForm = productDir + "Bin\\updatelog.txt";
    const QByteArray unixForm = productDir + *signedNotes;
    for (const QByteArray& remote : {windowsForm, unixForm}) {
        try {
            return fetchSigned(source, release, *signedNotes, remote);
        } catch (const FtpReplyFailure& failure) {
            qCInfo(lcUpdate).noquote() << "no release notes at" << decodeGbk(remote) << ":" << failure.text();
        }
    }
    return std::nullopt;
}

void judgeRelease(const verify::ReleaseCheck& release, const verify::ClientView& client, const verify::KeyChain& keys)
{
    if (!release.statement()) {
        throw VerifyFailure(reason::kSigStatement,
                            AU_TR("check", "The signature of SHA256SUMS carries no release statement; ask the "
                                           "publisher to sign the release with autoupdate-publish."));
    }
    const verify::StatementVerdict verdict = verify::judgeStatement(*release.statement(), client);
    if (!verdict.accepted()) {
        throw VerifyFailure(verdict.code, verdict.reason);
    }
    checkAdmissionFields(keys, release.signerKeyId(), *release.statement());
    if (const std::optional<Message> warning =
            verify::expiryWarning(*release.statement(), client.now.toSecsSinceEpoch())) {
        qCWarning(lcUpdate).noquote() << warning->english();
    }
}

std::optional<std::int64_t> newestAcceptedIssue(const Installation& installation)
{
    // Read through the installation's handle, so that a link in its place is never followed.
    QByteArray record;
    try {
        const platform::Folder& folder = installation.folder();
        const QString path = installation.path(kAcceptedStatementFile);
        const platform::UniqueFd fd =
            folder.openFile(installationName(folder, path), platform::OpenMode::Read | platform::OpenMode::NonBlocking);
        QFile file;
        if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            return std::nullopt;
        }
        record = file.read(4096);
    } catch (const platform::PathFailure&) {
        return std::nullopt;
    }
    try {
        return verify::ReleaseStatement::parse(record.trimmed()).issuedAt;
    } catch (const VerifyFailure& failure) {
        qCWarning(lcUpdate).noquote() << "the record of the last accepted release is unreadable:" << failure.text();
        return std::nullopt;
    }
}

void rememberStatement(const Installation& installation, const verify::ReleaseStatement& statement)
{
    const std::optional<std::int64_t> newest = newestAcceptedIssue(installation);
    if (newest && *newest >= statement.issuedAt) {
        return;
    }
    // Written aside and renamed, so that a crash leaves the old record or the new one; the old file goes
    // first, so that a link of that name is removed rather than written through.
    const QString target = installation.path(kAcceptedStatementFile);
    const QString part = target + QStringLiteral(".part");
    const platform::Folder& folder = installation.folder();
    writeInstallationFile(folder, part, statement.format() + '\n');
    try {
        folder.rename(installationName(folder, part), installationName(folder, target));
    } catch (const platform::PathFailure& failure) {
        static_cast<void>(folder.remove(installationName(folder, part)));
        throw FileWriteFailure(reason::kDisk, AU_TR("check", "Cannot write %1: %2").arg(target, failure.reason()));
    }
}

} // namespace au
