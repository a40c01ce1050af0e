#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>

#include <cstdint>

namespace au::net {

enum class EntryKind { Folder, File, SymbolicLink };

// One item of a detailed listing. The name is the server's bytes (GBK on the product's servers),
// never transcoded; a symbolic link gives its own name, not its target. The time is the wall-clock
// time the server printed, which names no zone, so it is read as local time.
struct ListEntry {
    QByteArray name;
    std::int64_t size = 0;
    QDateTime modified;
    EntryKind kind = EntryKind::File;
};

// Reads the text of a LIST reply in either of the two formats that FTP servers print: Unix "ls -l"
// lines and MS-DOS lines (IIS). Lines of neither format, blank lines and "total" lines give no entry.
// A Unix date without a year ("Mar 05 12:00") falls in the latest year that puts it no more than a day
// after now; the day allows for a server whose clock or zone runs ahead of ours.
[[nodiscard]] QList<ListEntry> parseListing(QByteArrayView text, const QDateTime& now);

} // namespace au::net
