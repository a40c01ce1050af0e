#pragma once

#include <QString>

namespace au {

// Local paths follow the rules of the product's home platform: "\" and "/" both separate parts, and
// names are matched without regard to case, so "Update\nowlog" and "update/NowLog" are one folder and
// Davazire.inf finds davazire.INF. On a case-sensitive file system each part is resolved against what
// exists: an exact match first, else the first name that matches without regard to case, else the
// part as written (a file or folder about to be created).
[[nodiscard]] QString resolveLocalPath(const QString& path);

// The folder of an executable path, always ending in a separator.
[[nodiscard]] QString folderWithSeparator(const QString& folder);

// Existence tests and the single-level operations of the folder set-up and the install step, each on
// the resolved path. They report results; callers that ignore results simply do not look.
[[nodiscard]] bool localFileExists(const QString& path);   // anything that is not a folder
[[nodiscard]] bool localFolderExists(const QString& path);
bool createLocalFolder(const QString& path); // one level only, like CreateDirectory
bool deleteLocalFile(const QString& path);   // never removes a folder

} // namespace au
