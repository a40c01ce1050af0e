#pragma once

#include "file_ops.h"
#include "verify/sha256.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace au::publish {

// One patch of the product folder: it turns the file whose SHA-256 is base into target.
struct MadePatch {
    QByteArray target; // the full file, relative to the product folder, e.g. "bin/prog.exe"
    verify::Digest base{};
    QByteArray patch; // the patch file, relative to the product folder
    std::uintmax_t size = 0;
    std::uintmax_t targetSize = 0;
};

constexpr int kDefaultDeltaFrom = 3;

// The name of the patch that turns the file with digest base into target:
// target + ".from-" + the first 16 hexadecimal digits of base + ".zst".
[[nodiscard]] QByteArray patchName(QByteArrayView target, const verify::Digest& base);
// Whether a name has the form of a patch of some other file.
[[nodiscard]] bool isPatchName(QByteArrayView name);

// "--delta-from": how many earlier versions of each changed file get a patch, 0 for none.
[[nodiscard]] int deltaFromCount(const std::string& text);

// Makes the patches of a release. A patch needs the earlier versions of a file, which the product
// folder no longer holds once the new version replaced them, so every published version is kept in a
// history folder outside the product folder, which clients never see:
//   <history>/<version>/<path>   the file <path> as the release <version> published it
// By default the history folder is the product folder's sibling "<product folder>.history".
class PatchPublisher {
public:
    // Throws when the history folder lies inside the product folder, where it would be signed and served.
    PatchPublisher(const fs::path& productFolder, const std::optional<fs::path>& historyFolder, int deltaFrom);

    // Before the files named are replaced (paths relative to the product folder): refuses a name of
    // the form of a patch, and keeps the product folder's present version of each file in the
    // history under currentVersion when the history does not have it yet, so that a product folder
    // published before there was a history still gets patches from its latest versions.
    void prepare(const std::vector<QByteArray>& names, std::int32_t currentVersion) const;

    // After the files named were published as version: records them in the history, removes their
    // patches made for earlier versions of them, and makes a patch from each of the last deltaFrom
    // different earlier versions. A patch above nine tenths of the full file is not kept.
    [[nodiscard]] std::vector<MadePatch> make(const std::vector<QByteArray>& names, std::int32_t version) const;

    // Every patch that lies in the product folder beside the file it makes, with its base's whole
    // digest, which the patch's name gives only in part: it is looked up among the kept versions of
    // that file. A patch whose base is no longer kept is left out. known spares the look-up for the
    // patches just made. In the order of the patches' paths.
    [[nodiscard]] std::vector<MadePatch> listPatches(const std::vector<MadePatch>& known = {}) const;

    [[nodiscard]] const fs::path& historyFolder() const { return m_history; }

    // Keeps the release's own files that a retract needs to go back to it, version.ini and the release
    // notes, under version in the history. Nothing without patches (no history is kept then) or when the
    // history folder lies inside the product folder.
    void keepReleaseFiles(std::int32_t version) const;
    // The newest kept copy of name from a version before version; nothing when none is kept.
    [[nodiscard]] std::optional<fs::path> keptBefore(const QByteArray& name, std::int32_t version) const;
    // The kept copy of name from exactly version.
    [[nodiscard]] std::optional<fs::path> keptAt(const QByteArray& name, std::int32_t version) const;
    // Sets the history of a retracted version aside as "<version>.retracted", so that no patch is made
    // from it and no later release takes its files for its own earlier versions.
    void setAside(std::int32_t version) const;
    // The patches of name that lie beside it in the product folder.
    [[nodiscard]] std::vector<QByteArray> patchesOf(const QByteArray& name) const;

private:
    [[nodiscard]] std::vector<std::int32_t> versionsNewestFirst() const;
    [[nodiscard]] std::optional<fs::path> newestKept(const QByteArray& name) const;
    [[nodiscard]] std::vector<fs::path> bases(const QByteArray& name, const verify::Digest& target,
                                              std::int32_t version) const;
    void removeOldPatches(const QByteArray& name) const;
    [[nodiscard]] std::optional<MadePatch> makeOne(const QByteArray& name, const fs::path& base,
                                                   const verify::Digest& baseDigest) const;

    fs::path m_product;
    fs::path m_history;
    int m_deltaFrom;
};

} // namespace au::publish
