#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// How the signed files spell a path, the way GNU sha256sum writes names: a line that starts with "\"
// has its name escaped, "\\" standing for a backslash, "\n" for a line feed and "\r" for a carriage
// return. SHA256SUMS and the release index RELEASE share these rules, so a path reads the same in both.
namespace au::verify::detail {

// Leading "./" parts dropped: all of them, since "././x" names x as well and a list must read back
// the same after it is written.
[[nodiscard]] QByteArrayView withoutDotSlash(QByteArrayView path);

[[nodiscard]] bool needsEscape(QByteArrayView path);
[[nodiscard]] QByteArray escaped(QByteArrayView path);
// Nothing for a lone "\" at the end or a "\" before any other byte.
[[nodiscard]] std::optional<QByteArray> unescaped(QByteArrayView name);

} // namespace au::verify::detail
