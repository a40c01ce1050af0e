#include "update/patch_fetch.h"

#include "delta/patch_apply.h"
#include "install/installation_files.h"
#include "net/ftp_client.h"
#include "platform/folder.h"
#include "settings/local_path.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <utility>
#include <vector>

namespace au {

namespace {

QString shown(const QByteArray& path)
{
    return QString::fromUtf8(path);
}

std::vector<delta::PatchOffer> offersFor(const verify::ReleaseCheck& check, const RowPlan& plan)
{
    // Scripts are run, not installed over a file of the installation.
    std::vector<delta::PatchOffer> offers;
    if (plan.kind == RowKind::Scripts) {
        return offers;
    }
    for (const verify::ReleasePatch& patch : check.patches()) {
        if (patch.target != plan.signedPath) {
            continue;
        }
        if (const auto size = check.signedSize(patch.patchPath)) {
            offers.push_back({patch.base, patch.patchPath, static_cast<std::uint64_t>(*size)});
        }
    }
    return offers;
}

// The installed file at path, opened for reading beneath the installation without following links,
// and its size; nothing when no plain file stands there, which only means that no patch applies.
std::optional<std::pair<platform::UniqueFd, std::int64_t>> openBase(const platform::Folder& installation,
                                                                    const QString& path)
{
    try {
        platform::UniqueFd fd = installation.openFile(installationName(installation, path),
                                                      platform::OpenMode::Read | platform::OpenMode::NonBlocking);
        const platform::EntryInfo info = platform::infoOf(fd.get());
        if (info.kind != platform::EntryInfo::Kind::File) {
            return std::nullopt;
        }
        return std::make_pair(std::move(fd), info.size);
    } catch (const platform::PathFailure&) {
        return std::nullopt;
    }
}

// Read straight from the descriptor: a QFile around it asks the system for the size and the position
// again, for every file of a release.
std::optional<verify::Digest> digestOf(int fd, std::int64_t size)
{
    std::int64_t offset = 0;
    return delta::installedDigest(size, [fd, &offset](char* block, std::int64_t blockSize) {
        const std::int64_t got = platform::readAt(fd, block, blockSize, offset);
        offset += std::max<std::int64_t>(got, 0);
        return got;
    });
}

} // namespace

std::optional<delta::PatchOffer> patchOfferFor(const verify::ReleaseCheck& check, const RowPlan& plan,
                                               const QString& installedPath)
{
    const std::vector<delta::PatchOffer> offers = offersFor(check, plan);
    if (offers.empty()) {
        return std::nullopt;
    }
    LocalPathResolver installation;
    return delta::patchFor(delta::installedDigest(installation.resolve(installedPath)), offers);
}

bool fetchThroughPatch(net::FtpClient& ftp, std::int64_t& expectedSize, const QByteArray& productDir,
                       const verify::ReleaseCheck& check, const RowPlan& plan, const QString& installedPath,
                       const platform::Folder& installation, const QByteArray& stagedName)
{
    const std::optional<std::int64_t> fullSize = check.signedSize(plan.signedPath);
    const std::vector<delta::PatchOffer> offers = fullSize ? offersFor(check, plan) : std::vector<delta::PatchOffer>{};
    if (offers.empty()) {
        return false;
    }
    // The base is read through the installation's handle, never through a link put in its place.
    const QString basePath = resolveLocalPath(installedPath);
    const std::optional<std::pair<platform::UniqueFd, std::int64_t>> base = openBase(installation, basePath);
    if (!base) {
        return false;
    }
    const std::optional<delta::PatchOffer> offer = delta::patchFor(digestOf(base->first.get(), base->second), offers);
    if (!offer) {
        return false;
    }
    const std::int64_t fullExpectedSize = expectedSize;
    try {
        // The patch stays outside the staging tree, which is installed as it is.
        const QTemporaryDir folder;
        if (!folder.isValid()) {
            throw Failure(reason::kDisk,
                          AU_TR("download", "Cannot create a temporary folder: %1").arg(folder.errorString()));
        }
        const QString patchFile = folder.filePath(QStringLiteral("patch"));
        const QByteArray remote = productDir + offer->path;
        expectedSize = ftp.size(remote);
        verify::Sha256 patchDigest;
        ftp.get(
            remote, patchFile, true, false, [&patchDigest](QByteArrayView block) { patchDigest.update(block); },
            static_cast<std::int64_t>(offer->size));
        check.expect(offer->path, patchDigest.finish());

        QFile patch(patchFile);
        if (!patch.open(QIODevice::ReadOnly)) {
            throw Failure(reason::kDisk, AU_TR("download", "Cannot read %1: %2").arg(patchFile, patch.errorString()));
        }
        TemporaryFile staged(installation, stagedName,
                             installation.openFile(stagedName, platform::OpenMode::ReadWrite |
                                                                   platform::OpenMode::CreateNew |
                                                                   platform::OpenMode::NonBlocking));
        const delta::PatchResult made = delta::applyPatchToFile(
            base->first.get(), basePath, offer->base, patch, std::move(staged), static_cast<std::uint64_t>(*fullSize));
        check.expect(plan.signedPath, made.digest);
        qCInfo(lcUpdate).noquote() << "Patched" << shown(plan.signedPath) << "with" << shown(offer->path) << "("
                                   << offer->size << "bytes instead of" << *fullSize << ")";
        expectedSize = fullExpectedSize;
        return true;
    } catch (const std::exception& failure) {
        try {
            static_cast<void>(installation.remove(stagedName));
        } catch (const platform::PathFailure&) {
            // a link on the way: nothing was written behind it, and the whole file's fetch names it
        }
        expectedSize = fullExpectedSize;
        qCWarning(lcUpdate).noquote() << "The patch" << shown(offer->path) << "of" << shown(plan.signedPath)
                                      << "failed, fetching the whole file instead:"
                                      << QString::fromUtf8(failure.what());
        return false;
    }
}

} // namespace au
