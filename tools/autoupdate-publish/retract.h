#pragma once

#include "file_ops.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace au::publish {

struct RetractRequest {
    fs::path productFolder;
    std::vector<QByteArray> files; // paths as the product folder names them, e.g. "bin/tool.dll"
    bool newest = false;           // the newest release instead of files
    std::optional<fs::path> history;
};

struct RetractOutcome {
    std::vector<QByteArray> removed;   // files taken out of the product folder
    std::vector<QByteArray> restored;  // files given back their content of the release before
    std::vector<QByteArray> manifests; // manifests changed or removed
    std::int32_t softwareVersion = 0;  // version.ini's versions afterwards
    std::int32_t dataVersion = 0;
};

// Takes files, or the newest release, out of the product folder and its manifests, so that sites that
// did not install them yet are offered a release that holds together. Everything is planned and checked
// first, so a refusal changes nothing: a path the folder neither holds nor names, the release's own files,
// the newest release when there is none, or a changed file whose earlier version the history folder does
// not keep. Signing is the caller's next step.
//
// The newest release N goes back to the release before it, M: log/N.ini goes, the files N brought are
// removed, those it changed get their content of M from the history folder, version.ini and the release
// notes become M's (kept in the history from this tool's releases on; otherwise the versions are M and
// the data version below N's scripts), and the history of N is set aside. The patches of every file
// taken out or given back go, since they make the content no site is offered any more.
RetractOutcome retractFromProductFolder(const RetractRequest& request);

} // namespace au::publish
