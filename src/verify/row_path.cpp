#include "verify/row_path.h"

#include "common/gbk_text.h"

namespace au::verify {

RowPath rowPathOf(QByteArrayView caption, QByteArrayView kind)
{
    QByteArray path;
    if (gbkEqualsIgnoreCase(kind, "BIN")) {
        path = "bin/" + (caption.size() > 4 ? caption.sliced(4) : QByteArrayView()).toByteArray();
    } else {
        path = caption.toByteArray();
        for (qsizetype i = 0; i < path.size(); ++i) {
            if (isGbkLeadByte(path[i]) && i + 1 < path.size()) {
                ++i;
            } else if (path[i] == '\\') {
                path[i] = '/';
            }
        }
    }
    QByteArray key = pathKey(path);
    return {std::move(path), std::move(key)};
}

QByteArray pathKey(QByteArrayView signedPath)
{
    QByteArray key = signedPath.toByteArray();
    for (qsizetype i = 0; i < key.size(); ++i) {
        if (isGbkLeadByte(key[i]) && i + 1 < key.size()) {
            ++i;
        } else if (key[i] == '\\') {
            key[i] = '/';
        } else if (key[i] >= 'A' && key[i] <= 'Z') {
            key[i] = static_cast<char>(key[i] - 'A' + 'a');
        }
    }
    return key;
}

} // namespace au::verify
