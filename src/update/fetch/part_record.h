#pragma once

#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace au {

// What a part file in the staging folder is the beginning of: the signed digest and signed size of the
// file it is becoming. It lies beside the part as one line, "<64 hex digits> <size>\n", written before
// the first byte of the transfer, so that a part left by a broken transfer or a killed run is only
// ever continued into the same signed file.
struct PartRecord {
    verify::Digest digest{};
    std::int64_t size = 0;

    friend bool operator==(const PartRecord&, const PartRecord&) = default;
};

// A record holds one short line; anything longer was not written by the download.
constexpr qsizetype kMaxPartRecordSize = 128;

[[nodiscard]] QByteArray formatPartRecord(const PartRecord& record);
// Exactly what formatPartRecord writes (either case of hex digits); nothing for any other text.
[[nodiscard]] std::optional<PartRecord> parsePartRecord(QByteArrayView text);

// Where a fetch of the signed file wanted begins when a part of partLength bytes is there, described by
// record: at the part's end when the record names exactly the wanted digest and size and the part is
// no longer than that size; otherwise at 0, and the part is not to be used. A part as long as the
// file is still verified before it is used.
[[nodiscard]] std::int64_t resumableLength(const std::optional<PartRecord>& record, const PartRecord& wanted,
                                           std::int64_t partLength);

} // namespace au
