#include "delta/patch_choice.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <vector>

namespace au::delta {

std::optional<verify::Digest> installedDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return installedDigest(file);
}

std::optional<verify::Digest> installedDigest(QIODevice& file)
{
    return installedDigest(file.size() - file.pos(),
                           [&file](char* block, std::int64_t size) { return file.read(block, size); });
}

std::optional<verify::Digest> installedDigest(std::int64_t remaining,
                                              const std::function<std::int64_t(char* block, std::int64_t size)>& read)
{
    verify::Sha256 sha;
    // No bigger than the file needs, and not cleared first: most installed files that a release
    // compares are small, and a megabyte zeroed for each one cost more than hashing it.
    constexpr std::int64_t kBlock = 1 << 20;
    const std::int64_t blockSize = std::clamp<std::int64_t>(remaining + 1, 4096, kBlock);
    const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(blockSize));
    for (;;) {
        const std::int64_t got = read(block.get(), blockSize);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return sha.finish();
        }
        sha.update(QByteArrayView(block.get(), static_cast<qsizetype>(got)));
    }
}

std::optional<PatchOffer> patchFor(const std::optional<verify::Digest>& installed,
                                   const std::vector<PatchOffer>& offers)
{
    if (!installed) {
        return std::nullopt;
    }
    const auto found = std::find_if(offers.begin(), offers.end(),
                                    [&installed](const PatchOffer& offer) { return offer.base == *installed; });
    if (found == offers.end()) {
        return std::nullopt;
    }
    return *found;
}

} // namespace au::delta
