#pragma once

#include "install/install_report.h"
#include "install/install_transaction.h"
#include "platform/folder.h"

#include <QString>

namespace au {

// Appends a backslash unless the path already ends in one; a trailing "/" does not count. The local
// path rules read the backslash as a separator, so "dir/\" still names the folder dir.
void IncludeBackslash(QString& path);

// Copies the tree below source over destination. Blanks and control characters around either argument
// are removed first, and an argument left empty stops the copy. A destination folder is created only
// when a file goes into it (the top one, one level only), so a staged folder that holds no file leaves
// no empty folder in the installation; each folder's files are installed before any of its sub-folders
// is entered, and the sub-folders follow in the order of the scan.
// Every entry counts, hidden ones included. Only regular files are installed (see installFile); symbolic
// links, devices, pipes and sockets are passed over and never followed. A destination name matches
// without regard to case, so a staged Davazire.inf replaces davazire.INF. A file that cannot be installed
// keeps its old content and is listed in report, when one is given; the copy goes on with the next.
// With a transaction (on the destination folder), every change is journalled and can be undone as a
// whole; the transaction's own folder is never installed into.
void CopyFolderTree(QString source, QString destination, InstallReport* report = nullptr,
                    InstallTransaction* transaction = nullptr);

// Deletes every file below folder, entering each sub-folder as soon as the scan meets it; folders are
// never removed. A symbolic link is deleted as an entry, never followed. A file that cannot be deleted
// stays.
void DeleteFolderFiles(QString folder);
// The same for the folder below root (a name; "" for root itself), resolved beneath it.
void DeleteFolderFiles(const platform::Folder& root, const QByteArray& folder);

} // namespace au
