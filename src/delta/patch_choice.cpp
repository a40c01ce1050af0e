#include "delta/patch_choice.h"

#include <QFile>

#include <algorithm>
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
    verify::Sha256 sha;
    std::vector<char> block(1 << 20);
    for (;;) {
        const qint64 got = file.read(block.data(), static_cast<qint64>(block.size()));
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return sha.finish();
        }
        sha.update(QByteArrayView(block.data(), static_cast<qsizetype>(got)));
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
