#pragma once

#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>

namespace au::delta {

// Receives each piece of a patch or of a result as it is produced; throws to stop.
using ByteSink = std::function<void(QByteArrayView)>;

// Makes a patch that turns base into target: one zstd frame compressed with base as its prefix, long
// distance matching on, a window that reaches over the whole base, the target's size in the header
// and a checksum of the result at the end. Gives the patch's size, or nothing once the patch would
// grow beyond sizeLimit (what was already handed to write is then to be thrown away) or when the two
// files are too large for any window a client accepts.
[[nodiscard]] std::optional<std::uint64_t> makePatch(QByteArrayView base, QByteArrayView target,
                                                     std::uint64_t sizeLimit, const ByteSink& write);

} // namespace au::delta
