#include "update/fetch/patch_fetch.h"

#include "common/error.h"
#include "delta/patch_apply.h"
#include "install/installation_files.h"
#include "net/file_source.h"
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

// The patch of offer into patchFile, within its signed size and checked against its signed digest. The
// bar of the row measures the patch, by the size the source gives for it; a source that gives none fails
// it before it is asked for.
void fetchPatch(net::FileSource& source, const QByteArray& productDir, const verify::ReleaseCheck& check,
                const delta::PatchOffer& offer, const QString& patchFile)
{
    const QByteArray remote = productDir + offer.path;
    const std::int64_t announced = source.announcedSize(remote);
    if (announced < 0) {
        throw Failure(reason::kFtpFetch, AU_TR("progress", "Property value out of range: the server reported no size"));
    }
    QFile received(patchFile);
    // Unbuffered, so that each block goes to the file in one write and is not copied again.
    if (!received.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) {
        throw Failure(reason::kDisk, AU_TR("download", "Cannot write %1: %2").arg(patchFile, received.errorString()));
    }
    verify::Sha256 digest;
    source.fetch({remote, static_cast<std::int64_t>(offer.size), 0, announced}, received, patchFile,
                 [&digest](QByteArrayView block) { digest.update(block); });
    check.expect(offer.path, digest.finish());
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

bool fetchThroughPatch(net::FileSource& source, const QByteArray& productDir, const verify::ReleaseCheck& check,
                       const RowPlan& plan, const QString& installedPath, const platform::Folder& installation,
                       const QByteArray& stagedName)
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
    try {
        // The patch stays outside the staging tree, which is installed as it is.
        const QTemporaryDir folder;
        if (!folder.isValid()) {
            throw Failure(reason::kDisk,
                          AU_TR("download", "Cannot create a temporary folder: %1").arg(folder.errorString()));
        }
        const QString patchFile = folder.filePath(QStringLiteral("patch"));
        fetchPatch(source, productDir, check, *offer, patchFile);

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
        return true;
    } catch (const std::exception& failure) {
        try {
            static_cast<void>(installation.remove(stagedName));
        } catch (const platform::PathFailure&) {
            // a link on the way: nothing was written behind it, and the whole file's fetch names it
        }
        qCWarning(lcUpdate).noquote() << "The patch" << shown(offer->path) << "of" << shown(plan.signedPath)
                                      << "failed, fetching the whole file instead:"
                                      << QString::fromUtf8(failure.what());
        return false;
    }
}

} // namespace au
