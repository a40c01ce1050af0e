/*
 * Turns a part's record into its line of text and back, and decides from a record whether the part
 * can be continued. Text that breaks the format gives no record, and without one a transfer starts
 * at 0.
 */
#include "update/fetch/part_record.h"

#include <algorithm>

namespace au {

QByteArray formatPartRecord(const PartRecord& record)
{
    return verify::digestToHex(record.digest) + ' ' + QByteArray::number(record.size) + '\n';
}

std::optional<PartRecord> parsePartRecord(QByteArrayView text)
{
    if (text.size() > kMaxPartRecordSize || !text.endsWith('\n')) {
        return std::nullopt;
    }
    text.chop(1);
    const qsizetype space = text.indexOf(' ');
    if (space < 0) {
        return std::nullopt;
    }
    const std::optional<verify::Digest> digest = verify::digestFromHex(text.first(space));
    // At most 18 digits, so the largest size, 999999999999999999, still fits a signed 64-bit
    // integer.
    const QByteArrayView sizeText = text.sliced(space + 1);
    // Plain decimal digits only: no sign, no blank, no second field.
    if (!digest || sizeText.isEmpty() || sizeText.size() > 18 ||
        !std::all_of(sizeText.begin(), sizeText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return PartRecord{*digest, sizeText.toLongLong()};
}

std::int64_t resumableLength(const std::optional<PartRecord>& record, const PartRecord& wanted, std::int64_t partLength)
{
    // With a matching record of size 1000, a part of 400 bytes resumes at 400, one of 1001 at 0.
    if (!record || *record != wanted || partLength <= 0 || partLength > wanted.size) {
        return 0;
    }
    return partLength;
}

} // namespace au
