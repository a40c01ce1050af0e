#pragma once

#include <QByteArrayView>

namespace au {

// A name from the update server or a manifest may build a local path only when it stays below the
// folder it is joined to: it does not begin with "/" or "\" or a drive prefix ("C:"), and no part
// between separators is "..". Separators inside two-byte GBK characters are not separators.
[[nodiscard]] bool isSafeRelativeName(QByteArrayView name);

} // namespace au
