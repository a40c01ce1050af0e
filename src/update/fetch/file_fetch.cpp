#include "update/fetch/file_fetch.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "delta/patch_choice.h"
#include "install/installation_files.h"
#include "net/file_source.h"
#include "platform/folder.h"
#include "settings/local_path.h"
#include "update/fetch/part_record.h"
#include "update/fetch/patch_fetch.h"
#include "update/fetch/trailing_digest.h"
#include "update/installation.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QFile>

#include <algorithm>

namespace au {

namespace {

using platform::EntryInfo;
using platform::PathFailure;

// Opens the installed file at path through the installation's handle, for reading: never through a link,
// and nothing when no plain file stands there.
std::optional<platform::UniqueFd> openInstalled(const platform::Folder& installation, const QString& path)
{
    try {
        platform::UniqueFd fd = installation.openFile(installationName(installation, path),
                                                      platform::OpenMode::Read | platform::OpenMode::NonBlocking);
        if (platform::infoOf(fd.get()).kind != EntryInfo::Kind::File) {
            return std::nullopt;
        }
        return fd;
    } catch (const PathFailure&) {
        return std::nullopt;
    }
}

// Feeds the first length bytes of file to digest, from its start, and leaves the file at their end.
void hashPrefix(QFile& file, std::int64_t length, const QString& shown, verify::Sha256& digest)
{
    constexpr qint64 kBlock = 1024 * 1024;
    QByteArray block(kBlock, Qt::Uninitialized);
    std::int64_t done = 0;
    while (done < length) {
        const qint64 got = file.read(block.data(), std::min<std::int64_t>(kBlock, length - done));
        if (got <= 0) {
            throw FileWriteFailure(reason::kDisk,
                                   AU_TR("download", "Cannot read %1: %2").arg(shown, file.errorString()));
        }
        digest.update(QByteArrayView(block.constData(), got));
        done += got;
    }
}

} // namespace

FileFetch::FileFetch(const verify::ReleaseCheck& release, const Installation& installation, QByteArray productDir)
    : m_release(release)
    , m_installation(installation)
    , m_productDir(std::move(productDir))
{
}

QString FileFetch::installedPathOf(const RowPlan& plan) const
{
    return m_installation.appDir() + decodeGbk(plan.fileName);
}

QString FileFetch::stagingPathOf(const RowPlan& plan) const
{
    return m_installation.appDir() + QStringLiteral("Update/") + decodeGbk(plan.fileName);
}

std::int64_t FileFetch::signedSizeOf(const RowPlan& plan) const
{
    return m_release.signedSize(plan.signedPath).value_or(0);
}

QByteArray FileFetch::verifiedInstalledCopy(const RowPlan& plan) const
{
    const QString path = resolveLocalPath(installedPathOf(plan));
    const std::optional<platform::UniqueFd> fd = openInstalled(m_installation.folder(), path);
    QFile installed;
    if (!fd || !installed.open(fd->get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        throw Failure(reason::kDisk, AU_TR("download", "Cannot read %1: it is no longer a file").arg(path));
    }
    const QByteArray content = installed.read(signedSizeOf(plan) + 1);
    m_release.expectContent(plan.signedPath, content);
    return content;
}

void FileFetch::fetchRowFile(net::FileSource& source, const RowPlan& plan, bool script, RowFetch& fetch) const
{
    // A file already installed as signed (a repeated or resumed update) is not fetched again; a script
    // among them is staged from the installed copy, verified once more, to be run.
    const bool inPlace = installedCopyIsSigned(plan, fetch.installed);
    // A file staged by an earlier download that waited for its scripts is used when it still has its
    // signed digest; any other file there is stale and goes, so that only verified bytes are installed.
    const bool staged = !inPlace && installedCopyIsSigned(plan, fetch.target);
    const platform::Folder& folder = m_installation.folder();
    if (!inPlace && !staged) {
        static_cast<void>(folder.remove(installationName(folder, fetch.target)));
        fetchVerified(source, plan, fetch.target);
        return;
    }
    // A part begun for it is not needed any more, and must not be installed.
    if (const std::optional<StagedPart> part = stagedPartOf(plan, fetch.target)) {
        part->discard();
    }
    if (inPlace) {
        static_cast<void>(folder.remove(installationName(folder, fetch.target)));
    }
    fetch.inPlace = inPlace;
    fetch.stageInstalled = inPlace && script;
}

bool FileFetch::installedCopyIsSigned(const RowPlan& plan, const QString& installedPath) const
{
    const std::optional<std::int64_t> size = m_release.signedSize(plan.signedPath);
    const std::optional<verify::Digest> listed = m_release.list().find(plan.signedPath);
    if (!size || !listed) {
        return false;
    }
    const std::optional<platform::UniqueFd> fd = openInstalled(m_installation.folder(), installedPath);
    if (!fd || platform::infoOf(fd->get()).size != *size) {
        return false;
    }
    QFile installed;
    if (!installed.open(fd->get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return false;
    }
    return delta::installedDigest(installed) == listed;
}

std::optional<StagedPart> FileFetch::stagedPartOf(const RowPlan& plan, const QString& target) const
{
    const std::optional<std::int64_t> size = m_release.signedSize(plan.signedPath);
    const std::optional<verify::Digest> digest = m_release.list().find(plan.signedPath);
    if (!size || !digest) {
        return std::nullopt;
    }
    const platform::Folder& folder = m_installation.folder();
    return StagedPart(folder, installationName(folder, target), PartRecord{*digest, *size});
}

void FileFetch::fetchVerified(net::FileSource& source, const RowPlan& plan, const QString& target) const
{
    // Nothing is fetched that the signed list does not name, and never more bytes than its signed size.
    const std::optional<std::int64_t> signedSize = m_release.signedSize(plan.signedPath);
    const std::optional<verify::Digest> listed = m_release.list().find(plan.signedPath);
    if (!signedSize || !listed) {
        throw VerifyFailure(reason::kSigDigest,
                            AU_TR("download", "%1 is not in the signed digest list").arg(decodeGbk(plan.signedPath)));
    }
    // The bytes arrive under a temporary name, which a failed check deletes: the real name only ever
    // holds verified bytes. Both names are resolved beneath the installation's handle, so a link that a
    // local user put in place of a staging folder or the part file is refused with its name, never
    // written through.
    const platform::Folder& folder = m_installation.folder();
    const StagedPart part(folder, installationName(folder, target), PartRecord{*listed, *signedSize});
    try {
        fetchIntoPart(source, plan, part);
        if (part.partEntry().size != *signedSize) {
            throw VerifyFailure(reason::kSigSize,
                                AU_TR("download", "%1 does not have its signed size").arg(decodeGbk(plan.signedPath)));
        }
        try {
            part.complete();
        } catch (const PathFailure& failure) {
            throw Failure(reason::kDisk,
                          AU_TR("download", "Cannot name the verified file %1: %2").arg(target, failure.reason()));
        }
    } catch (const LocalFileFailure&) {
        part.discard();
        throw;
    } catch (const OversizedTransfer&) {
        part.discard();
        throw;
    } catch (const NetFailure&) {
        // A transfer that broke off keeps what arrived, beside its record, for the next download of the
        // same signed file to continue.
        keepBrokenPart(part);
        throw;
    } catch (...) {
        part.discard();
        throw;
    }
}

void FileFetch::fetchIntoPart(net::FileSource& source, const RowPlan& plan, const StagedPart& part) const
{
    // A part that an earlier download left for this very file is continued: a patch would need one
    // transfer more, and it failed or was not offered when that part was begun.
    const std::int64_t kept = part.resumableLength();
    if (kept > 0) {
        std::int64_t startedAt = 0;
        const verify::Digest digest = transferPart(source, plan, part, kept, startedAt);
        try {
            m_release.expect(plan.signedPath, digest);
            return;
        } catch (const VerifyFailure& failure) {
            if (startedAt == 0) {
                throw; // fetched whole after all: the server's file is not the signed one
            }
            qCWarning(lcUpdate).noquote() << "the continued part of" << decodeGbk(plan.signedPath)
                                          << "did not verify, fetching it whole:" << failure.text();
        }
    }
    if (kept > 0 || part.resumable()) {
        part.discard(); // a part that is not resumable is never left standing by an earlier try
    }
    // A patch for the installed file, when the release has one, saves most of the transfer; it is checked
    // against the whole file's signed digest on the way. When it fails in any way, the whole file is
    // fetched as if there had been none.
    if (fetchThroughPatch(source, m_productDir, m_release, plan, installedPathOf(plan), m_installation.folder(),
                          part.partName())) {
        return;
    }
    std::int64_t startedAt = 0;
    m_release.expect(plan.signedPath, transferPart(source, plan, part, 0, startedAt));
}

// Transfers the row's file into its part, continuing the first kept bytes when kept > 0 and the source
// can; gives the digest of the whole part and, in startedAt, where the transfer began. The transfer's
// work events announce what it brings: the signed size less what it continues.
verify::Digest FileFetch::transferPart(net::FileSource& source, const RowPlan& plan, const StagedPart& part,
                                       std::int64_t kept, std::int64_t& startedAt) const
{
    const platform::UniqueFd fd = kept > 0 ? part.openToContinue() : part.startAfresh();
    const QString shown = m_installation.folder().textOf(part.partName());
    QFile file;
    // Unbuffered, so that each block goes to the file in one write and is not copied again on the way.
    if (!file.open(fd.get(), QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        throw FileWriteFailure(reason::kDisk, AU_TR("download", "Cannot write %1: %2").arg(shown, file.errorString()));
    }
    const std::int64_t size = part.wanted().size;
    if (size >= kHashAsideFrom) {
        return transferHashedAside(source, plan, fd.get(), file, shown, kept, startedAt, size);
    }
    // The part already there is hashed first, so that the digest covers every byte of the file and the
    // check still costs no second read of what arrives.
    verify::Sha256 digest;
    if (kept > 0) {
        hashPrefix(file, kept, shown, digest);
    }
    startedAt = source.fetch(
        {plan.remotePath, size, std::min(kept, size), size}, file, shown,
        [&digest](QByteArrayView block) { digest.update(block); },
        [&](std::int64_t offset) {
            if (offset != kept) {
                static_cast<void>(digest.finish()); // the server starts over: so does the digest
            }
        });
    if (startedAt > 0) {
        qCInfo(lcUpdate).noquote() << "continued" << decodeGbk(plan.signedPath) << "after the" << startedAt
                                   << "bytes already there";
    }
    return digest.finish();
}

// transferPart for a large file: its digest is taken on another thread, from the part as the bytes
// reach it (the kept ones included), so the receiving thread only receives and writes.
verify::Digest FileFetch::transferHashedAside(net::FileSource& source, const RowPlan& plan, int fd, QFile& file,
                                              const QString& shown, std::int64_t kept, std::int64_t& startedAt,
                                              std::int64_t size)
{
    std::optional<TrailingDigest> digest;
    std::int64_t end = 0;
    startedAt = source.fetch(
        {plan.remotePath, size, std::min(kept, size), size}, file, shown,
        [&](QByteArrayView block) {
            if (!digest) {
                digest.emplace(fd, shown);
            }
            end += block.size();
            digest->written(end);
        },
        [&](std::int64_t offset) {
            // The part holds exactly the bytes before offset now, whatever the server agreed to.
            end = offset;
            digest.emplace(fd, shown);
            digest->written(end);
        });
    if (!digest) {
        digest.emplace(fd, shown);
    }
    return digest->finish(end);
}

void FileFetch::keepBrokenPart(const StagedPart& part) noexcept
{
    try {
        if (part.holdsBytes()) {
            return;
        }
    } catch (const std::exception&) {
        // a link on the way: nothing of it is kept
    }
    part.discard();
}

} // namespace au
