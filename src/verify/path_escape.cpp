#include "verify/path_escape.h"

namespace au::verify::detail {

QByteArrayView withoutDotSlash(QByteArrayView path)
{
    while (path.startsWith("./")) {
        path = path.sliced(2);
    }
    return path;
}

std::optional<QByteArray> unescaped(QByteArrayView name)
{
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out.append(name[i]);
            continue;
        }
        if (++i == name.size()) {
            return std::nullopt;
        }
        switch (name[i]) {
        case '\\':
            out.append('\\');
            break;
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

bool needsEscape(QByteArrayView path)
{
    return path.contains('\\') || path.contains('\n') || path.contains('\r');
}

QByteArray escaped(QByteArrayView path)
{
    QByteArray out;
    out.reserve(path.size() + 8);
    for (const char c : path) {
        switch (c) {
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            out.append(c);
        }
    }
    return out;
}

} // namespace au::verify::detail
