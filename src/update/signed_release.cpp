#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "install/installation_files.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/release_admission.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace au {

namespace {

// Where the installation remembers the newest release statement it accepted: a file of its own, so
// that a site's own settings never hold it, and a copied Davazire.inf never carries it along.
const QString kAcceptedStatementFile = QStringLiteral(".autoupdate-release");

QByteArray readReceived(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(reason::kDisk, AU_TR("check", "Cannot read %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

} // namespace

// The signed release: the digest list, its signature with the release statement, and the release
// index with every file's size. Each is fetched under its hard cap, so that a hostile server cannot
// make the client hold more than a few MiB, and the list is read only once its signature checked out.
verify::ReleaseCheck Updater::fetchRelease(const QTemporaryDir& folder)
{
    const auto fetch = [&](const QByteArray& name, std::int64_t maxBytes) {
        const QString local = folder.filePath(QString::fromLatin1(name));
        QFile::remove(local);
        try {
            m_ftp->get(m_form.productDir + name, local, true, false, {}, maxBytes);
        } catch (const OversizedTransfer& failure) {
            throw VerifyFailure(reason::kSigList, AU_TR("check", "%1 is longer than any signed release may have it: %2")
                                                      .arg(QString::fromLatin1(name))
                                                      .arg(failure.message()));
        } catch (const FtpReplyFailure& failure) {
            throw VerifyFailure(reason::kSigMissing,
                                AU_TR("check", "The FTP server has no signed release: it refused %1 (%2). Ask the "
                                               "publisher to publish the release with autoupdate-publish.")
                                    .arg(decodeGbk(QByteArray(m_form.productDir + name)))
                                    .arg(failure.message()));
        }
        return readReceived(local);
    };
    m_releaseFiles = {};
    const QByteArray sums = fetch("SHA256SUMS", verify::kMaxDigestListBytes);
    const QByteArray signature = fetch("SHA256SUMS.minisig", verify::kMaxSignatureBytes);
    verify::ReleaseCheck release = verify::ReleaseCheck::fromFiles(keyChain(), sums, signature);
    const QByteArray index = fetch(verify::ReleaseCheck::kIndexPath.toByteArray(), verify::kMaxReleaseIndexBytes);
    release.acceptIndex(index);
    m_releaseFiles = {sums, signature, index, {}};
    qCInfo(lcUpdate) << "the signed release verified:" << release.list().size() << "file(s)";
    return release;
}

QByteArray Updater::fetchSigned(const verify::ReleaseCheck& release, const QByteArray& signedPath,
                                const QByteArray& remotePath, const QTemporaryDir& folder)
{
    return fetchSignedWith(*m_ftp, release, signedPath, remotePath, folder.filePath(QStringLiteral("received")));
}

QByteArray Updater::fetchSignedWith(net::FtpClient& ftp, const verify::ReleaseCheck& release,
                                    const QByteArray& signedPath, const QByteArray& remotePath, const QString& local)
{
    // Nothing is fetched that the signed list does not name, and never more bytes than its signed size.
    const std::optional<std::int64_t> size = release.signedSize(signedPath);
    if (!size) {
        throw VerifyFailure(reason::kSigDigest,
                            AU_TR("check", "%1 is not in the signed digest list of the release; ask the publisher "
                                           "to publish the release again with autoupdate-publish.")
                                .arg(decodeGbk(signedPath)));
    }
    QFile::remove(local);
    try {
        ftp.get(remotePath, local, true, false, {}, *size);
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
    const QByteArray content = readReceived(local);
    release.expectContent(signedPath, content);
    return content;
}

void Updater::writeVerifiedFile(const QString& resolvedPath, const QByteArray& content) const
{
    // The old file goes first, so that a link of that name is removed rather than written through; the
    // path is resolved beneath the installation without following links, and the file is the
    // installation owner's.
    writeInstallationFile(installation(), resolvedPath, content);
}

void Updater::judgeRelease(const verify::ReleaseCheck& release) const
{
    if (!release.statement()) {
        throw VerifyFailure(reason::kSigStatement,
                            AU_TR("check", "The signature of SHA256SUMS carries no release statement; ask the "
                                           "publisher to sign the release with autoupdate-publish."));
    }
    verify::ClientView client;
    client.product = verify::productPathOf(m_configuredProductDir);
    client.offeredSoftwareVersion = m_versions.offeredSoftware.value_or(0);
    client.offeredDataVersion = m_versions.offeredData.value_or(0);
    client.newestIssuedAt = newestAcceptedIssue();
    client.now = m_options.clock != nullptr ? m_options.clock->now() : QDateTime::currentDateTime();
    const verify::StatementVerdict verdict = verify::judgeStatement(*release.statement(), client);
    if (!verdict.accepted()) {
        throw VerifyFailure(verdict.code, verdict.reason);
    }
    checkAdmissionFields(keyChain(), release.signerKeyId(), *release.statement());
    if (const std::optional<Message> warning =
            verify::expiryWarning(*release.statement(), client.now.toSecsSinceEpoch())) {
        qCWarning(lcUpdate).noquote() << warning->english();
    }
}

// The signing time of the newest statement this installation accepted; nothing before the first, or
// when the record cannot be read (a site that removes it accepts any unexpired release once more).
std::optional<std::int64_t> Updater::newestAcceptedIssue() const
{
    // Read through the installation's handle, so that a link in its place is never followed.
    QByteArray record;
    try {
        const platform::Folder& folder = installation();
        const QString path = resolveLocalPath(m_form.appDir + kAcceptedStatementFile);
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

void Updater::rememberStatement(const verify::ReleaseStatement& statement)
{
    const std::optional<std::int64_t> newest = newestAcceptedIssue();
    if (newest && *newest >= statement.issuedAt) {
        return;
    }
    // Written aside and renamed, so that a crash leaves the old record or the new one.
    const QString target = resolveLocalPath(m_form.appDir + kAcceptedStatementFile);
    const QString part = target + QStringLiteral(".part");
    writeVerifiedFile(part, statement.format() + '\n');
    const platform::Folder& folder = installation();
    try {
        folder.rename(installationName(folder, part), installationName(folder, target));
    } catch (const platform::PathFailure& failure) {
        static_cast<void>(folder.remove(installationName(folder, part)));
        throw FileWriteFailure(reason::kDisk, AU_TR("check", "Cannot write %1: %2").arg(target, failure.reason()));
    }
}

} // namespace au
