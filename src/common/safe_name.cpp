#include "common/safe_name.h"

#include "common/gbk_text.h"

namespace au {

bool isSafeRelativeName(QByteArrayView name)
{
    if (name.isEmpty()) {
        return true;
    }
    if (name[0] == '/' || name[0] == '\\') {
        return false;
    }
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.size() >= 2 && isLetter(name[0]) && name[1] == ':') {
        return false;
    }
    qsizetype partStart = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i < name.size() && isGbkLeadByte(name[i]) && i + 1 < name.size()) {
            ++i; // a trail byte may be 0x5C, which is a character here, not a separator
            continue;
        }
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.sliced(partStart, i - partStart) == QByteArrayView("..")) {
                return false;
            }
            partStart = i + 1;
        }
    }
    return true;
}

} // namespace au
