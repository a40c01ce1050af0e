#pragma once

#include "update/check/download_row.h"

#include <QList>
#include <QString>

namespace au {

namespace verify {
class ReleaseCheck;
}
class SignedNames;

// The rows of the download list, from the manifests in nowlog (read in natural order, every section
// whatever the manifest's length): one row per signed file, the first manifest and within it the first
// section deciding it. A caption is matched to the signed list by its exact path first, separators
// normalised, and without regard to case only when the list lacks the exact path. Without a release
// (none verified yet) captions are compared without regard to case alone.
// names, when given, are the release's signed names already built.
[[nodiscard]] QList<DownloadRow> downloadRows(const QString& nowlogFolder, const verify::ReleaseCheck* release,
                                              const SignedNames* names = nullptr);

} // namespace au
