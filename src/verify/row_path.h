#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace au::verify {

// The signed file that a download-list row names, and the key under which two rows count as one.
struct RowPath {
    // The path in SHA256SUMS. A row of kind "BIN" (in any letter case) fetches "bin/" followed by
    // its caption without the caption's first four bytes; any other row fetches its caption, in
    // which "\" separates folders as "/" does. A "\" that is the second byte of a two-byte GBK
    // character is part of that character and stays.
    QByteArray path;
    // The path with ASCII letters folded to lower case (GBK characters kept whole), since the
    // installation's file system does not tell "Scripts/3.sql" from "scripts/3.sql": rows with one
    // key fetch, install and run one file.
    QByteArray key;
};

[[nodiscard]] RowPath rowPathOf(QByteArrayView caption, QByteArrayView kind);

// The comparison key of a signed path, as RowPath::key.
[[nodiscard]] QByteArray pathKey(QByteArrayView signedPath);

} // namespace au::verify
