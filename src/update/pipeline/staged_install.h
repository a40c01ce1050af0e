#pragma once

#include "platform/folder.h"
#include "update/pipeline/download_plan.h"

#include <QString>

namespace au::verify {
class ReleaseCheck;
}

// What the install of a release needs beyond the bytes of its files, done to the staging tree before
// the install takes it, so that the install's transaction puts each file in place as it is to stay:
//
// - The files the release marks as programs (PROGRAMS) are staged executable (0755 less the umask); a
//   replaced file keeps its own bits and becomes executable for whoever may read it (InstallBatch).
//   A marked file that is already in place with its signed bytes is made executable where it stands,
//   since no install touches it.
// - A staged Davazire.inf or autoupdate.ini at the top becomes the site's own file with only the keys
//   the site lacks added, so a release never takes away a site's server, product folder, database,
//   Sys_name or public_key.
//
// No file the release does not mark becomes executable here.
namespace au {

// Throws Failure naming the file when a staged file cannot be prepared; the install must not run then.
void prepareStagedInstall(const platform::Folder& installation, const QString& appDir,
                          const verify::ReleaseCheck& release, const DownloadPlan& plan);

} // namespace au
