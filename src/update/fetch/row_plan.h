#pragma once

#include "update/check/download_row.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace au {

// A program file's caption starts with its folder "bin/", which the staging folder does not repeat:
// programs are installed into the top of the installation.
inline constexpr qsizetype kBinFolderLength = 4;

// The folder kinds of the download list that the download treats apart; any other kind is a folder
// of the installation.
enum class RowKind { Bin, Scripts, Other };

// The folder kind of a row, compared as the product compares it: the letters a to z raised, nothing else.
[[nodiscard]] RowKind rowKind(QByteArrayView kind);

// What the download does with one row of the list, worked out from the row alone.
struct RowPlan {
    RowKind kind = RowKind::Other;
    // The file's name under the staging folder Update/, and the script name when it runs: the caption
    // without "bin/" for a program file, the caption itself for every other kind.
    QByteArray fileName;
    QByteArray remotePath; // the full path on the server
    QByteArray signedPath; // the path under which the signed digest list names the file
    // For a script row, the data version that its caption names ("scripts" + "/" + version + ".sql");
    // 0 for the other kinds, whose rows leave the download's script version as it is.
    std::int32_t scriptVersion = 0;
};

// The plan of a row whose files live in productDir on the server.
[[nodiscard]] RowPlan planRow(const DownloadRow& row, QByteArrayView productDir);

} // namespace au
