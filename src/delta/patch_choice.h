#pragma once

#include "verify/sha256.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QIODevice;

namespace au::delta {

// A patch the release offers for one file: it applies to the installed file whose digest is base.
struct PatchOffer {
    verify::Digest base{};
    QByteArray path;        // on the server, relative to the product folder
    std::uint64_t size = 0; // the patch's signed size
};

// SHA-256 of a file read in blocks; nothing when it is missing or cannot be read, which only means
// that no patch applies to it.
[[nodiscard]] std::optional<verify::Digest> installedDigest(const QString& path);
// The same of a file already open for reading, read from where it stands to its end.
[[nodiscard]] std::optional<verify::Digest> installedDigest(QIODevice& file);
// The same of bytes that read hands out block by block (the count read, 0 at the end, -1 on a failure);
// remaining, the bytes expected, sizes the block.
[[nodiscard]] std::optional<verify::Digest>
installedDigest(std::int64_t remaining, const std::function<std::int64_t(char* block, std::int64_t size)>& read);

// The offer whose base is the installed file's content, if any.
[[nodiscard]] std::optional<PatchOffer> patchFor(const std::optional<verify::Digest>& installed,
                                                 const std::vector<PatchOffer>& offers);

} // namespace au::delta
