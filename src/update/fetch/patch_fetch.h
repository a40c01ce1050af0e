#pragma once

#include "delta/patch_choice.h"
#include "update/fetch/row_plan.h"

#include <QString>

#include <optional>

namespace au {

namespace net {
class FileSource;
}
namespace platform {
class Folder;
}
namespace verify {
class ReleaseCheck;
}

// The patch the release offers for a row's file as it is installed at installedPath, with its signed
// size. Nothing when the release names no patch for the file, or none whose base is the installed
// content (missing, changed locally, or of a version the publisher made no patch from).
[[nodiscard]] std::optional<delta::PatchOffer> patchOfferFor(const verify::ReleaseCheck& check, const RowPlan& plan,
                                                             const QString& installedPath);

// Fetches a row's file through a patch into the new file stagedName below installation, when the
// release offers one for the installed file at installedPath; both are opened beneath installation
// without following links (a link in place of the installed file means no patch). The patch is fetched
// from source (its work events announce the size the source gives for it; a source that gives none fails
// the patch before it is asked for), bounded by its signed size and checked against its signed digest,
// applied with the installed file as reference while the result is hashed, and the result is accepted
// only with the signed digest of the whole file. True when the staged file is in place and verified. Any
// failure on the way is logged and gives false, with no staged file left, so that the caller fetches the
// whole file instead, in the same row, as if no patch had existed.
[[nodiscard]] bool fetchThroughPatch(net::FileSource& source, const QByteArray& productDir,
                                     const verify::ReleaseCheck& check, const RowPlan& plan,
                                     const QString& installedPath, const platform::Folder& installation,
                                     const QByteArray& stagedName);

} // namespace au
