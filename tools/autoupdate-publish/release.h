#pragma once

#include "file_ops.h"
#include "patches.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace au::publish {

struct ReleaseRequest {
    fs::path from;
    fs::path to;
    std::int32_t version = 0;
    std::optional<std::int32_t> dataVersion;
    std::optional<fs::path> notes;
    int deltaFrom = kDefaultDeltaFrom;
    std::optional<fs::path> history; // the default is beside the product folder
    bool shipSiteSettings = false;   // Davazire.inf and autoupdate.ini may go to the sites
};

// One section of the version manifest.
struct ManifestEntry {
    QByteArray name; // path relative to the product folder, e.g. "bin/prog.exe"
    QByteArray kind; // "BIN", "SCRIPTS" or the sub-folder's name
    std::uintmax_t size = 0;
    QByteArray date; // "yyyy-MM-dd HH:mm:ss", local time
};

struct ReleaseOutcome {
    std::vector<ManifestEntry> listed;
    std::int32_t dataVersion = 0;
    std::vector<MadePatch> patches;
};

// Copies the new or changed files of a release folder into the product folder's layout, writes the
// version manifest log/<version>.ini, the release notes and version.ini. Every check on the release
// folder and the versions runs before the product folder is touched, so a refused release changes
// nothing. Signing is the caller's next step.
ReleaseOutcome publishRelease(const ReleaseRequest& request);

} // namespace au::publish
