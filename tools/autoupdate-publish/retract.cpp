/*
 * Takes files, or the whole newest release, back out of a product folder. The work has two stages:
 * planFiles or planNewest reads the folder and the history and fills a RetractPlan, throwing
 * Failure if the request cannot be met, and carryOut then makes the changes. Planning writes
 * nothing to the product folder, so new checks belong there. Manifests tie both stages together:
 * they tell which release names which file, and paths are compared by verify::pathKey, not byte by
 * byte. In carryOut the order of the steps matters, with version.ini written after the files and
 * manifests.
 */
#include "retract.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "patches.h"
#include "release_rules.h"
#include "settings/ini_file.h"
#include "verify/row_path.h"

#include <QFile>

#include <algorithm>
#include <map>
#include <set>

namespace au::publish {

namespace {

constexpr QByteArrayView kVersionSection = "qmdatacont";

QString shown(QByteArrayView path)
{
    return decodeGbk(path);
}

fs::path fileOf(const fs::path& folder, const QByteArray& relative)
{
    // The bytes go into the path unconverted, so a GBK name is looked up by the same bytes the
    // manifest holds; shown() is for messages only.
    return folder / relative.toStdString();
}

// The manifests of the folder by their version, read as sites read them.
std::map<std::int32_t, std::vector<ManifestLine>> manifestsOf(const fs::path& folder)
{
    std::map<std::int32_t, std::vector<ManifestLine>> manifests;
    std::error_code error;
    // A missing log folder sets the error and gives an empty map instead of an exception.
    for (fs::directory_iterator it(folder / "log", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        // The lengths run from "1.ini" (5) to "2147483647.ini" (14). At most ten digits are left
        // for stoll, which therefore cannot overflow.
        if (name.size() < 5 || name.size() > 14 || QByteArray::fromStdString(name).toLower().right(4) != ".ini") {
            continue;
        }
        const std::string digits = name.substr(0, name.size() - 4);
        // Ten digits can still exceed 32 bits: 2147483648 is skipped here, before the cast below
        // could change its value.
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::stoll(digits) <= 2147483647LL) {
            manifests[static_cast<std::int32_t>(std::stoll(digits))] = readManifestLines(readWholeFile(it->path()));
        }
    }
    return manifests;
}

QByteArray manifestPath(std::int32_t version)
{
    return "log/" + QByteArray::number(version) + ".ini";
}

bool isOwnFile(QByteArrayView path)
{
    return path == "version.ini" || path == "SHA256SUMS" || path == "SHA256SUMS.minisig" || path == "RELEASE" ||
           path == "PROGRAMS" || path.startsWith("log/") || isPatchName(path);
}

bool names(const std::vector<ManifestLine>& lines, const QByteArray& path)
{
    // The key is computed from signedPath, not from the Name key alone, because the type also has
    // a part in which file a line means.
    const QByteArray key = verify::pathKey(path);
    return std::any_of(lines.begin(), lines.end(),
                       [&key](const ManifestLine& line) { return verify::pathKey(line.signedPath()) == key; });
}

// The plan of a retract: what goes, what comes back from where, which manifests become what.
struct RetractPlan {
    // Holds only files found on disk while planning; patches, a withdrawn manifest and old notes
    // join the list in carryOut.
    std::vector<QByteArray> remove;
    std::vector<std::pair<QByteArray, fs::path>> restore;
    std::map<QByteArray, std::optional<QByteArray>> manifests; // new text, or none to remove it
    std::optional<QByteArray> versionText;
    // Three states: an empty outer value leaves the notes alone, as when single files are
    // retracted; an empty inner value removes them; a path copies that file over them.
    std::optional<std::optional<fs::path>> notes; // the notes to restore, or none to remove them
    std::optional<std::int32_t> setAside;
};

void planFiles(const RetractRequest& request, RetractPlan& plan)
{
    const auto manifests = manifestsOf(request.productFolder);
    std::set<QByteArray> taken;
    for (const QByteArray& path : request.files) {
        std::error_code error;
        const bool held = fs::is_regular_file(fileOf(request.productFolder, path), error);
        const bool named = std::any_of(manifests.begin(), manifests.end(),
                                       [&path](const auto& manifest) { return names(manifest.second, path); });
        if (isOwnFile(path) || path == "bin/updatelog.txt") {
            throw Failure(QStringLiteral("%1 is one of the release's own files, not a file of the product; it "
                                         "cannot be retracted")
                              .arg(shown(path)));
        }
        // Being held or being named is enough. A file missing from disk can still be dropped from
        // the manifests, and an unlisted one can still be deleted.
        if (!held && !named) {
            throw Failure(QStringLiteral("%1 neither holds nor names %2; give the path as the product folder names "
                                         "it, for example bin/tool.dll")
                              .arg(displayPath(request.productFolder), shown(path)));
        }
        if (held) {
            plan.remove.push_back(path);
        }
        // The set holds keys, so a manifest line that spells the path differently but has the same
        // key is dropped as well.
        taken.insert(verify::pathKey(path));
    }
    for (const auto& [version, lines] : manifests) {
        std::vector<ManifestLine> kept;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept), [&taken](const ManifestLine& line) {
            return !taken.contains(verify::pathKey(line.signedPath()));
        });
        // Untouched manifests are not rewritten. One that loses all its lines becomes an empty
        // file and is not removed, so planNewest can still find that version's manifest.
        if (kept.size() != lines.size()) {
            plan.manifests[manifestPath(version)] = manifestTextOf(kept);
        }
    }
}

// The data version of the release before the newest, when the history does not keep its version.ini:
// below the newest release's scripts, and no lower than any script left.
std::int32_t dataVersionBefore(const std::vector<ManifestLine>& newest, std::int32_t current,
                               const std::map<std::int32_t, std::vector<ManifestLine>>& earlier)
{
    // Starts one above current, so a release without scripts leaves the data version as it is:
    // with current 12, min(12, 13 - 1) is 12.
    std::int32_t lowestNew = current + 1;
    for (const ManifestLine& line : newest) {
        const QByteArray path = line.signedPath();
        if (gbkEqualsIgnoreCase(line.type, "SCRIPTS") && path.toLower().endsWith(".sql")) {
            // "SCRIPTS/12.sql" gives "12": the part after the last slash, less the four characters
            // of ".sql".
            const QByteArray digits = path.mid(path.lastIndexOf('/') + 1).chopped(4);
            lowestNew = std::min(lowestNew, static_cast<std::int32_t>(digits.toInt()));
        }
    }
    std::int32_t highestLeft = 1;
    for (const auto& [version, lines] : earlier) {
        for (const ManifestLine& line : lines) {
            const QByteArray path = line.signedPath();
            if (gbkEqualsIgnoreCase(line.type, "SCRIPTS") && path.toLower().endsWith(".sql")) {
                highestLeft = std::max(highestLeft, path.mid(path.lastIndexOf('/') + 1).chopped(4).toInt());
            }
        }
    }
    // With current 12 and new scripts 11 and 12, the second term is min(12, 10) = 10. If an
    // earlier manifest still lists script 12, highestLeft lifts the result back to 12.
    return std::max(highestLeft, std::min(current, lowestNew - 1));
}

void planNewest(const RetractRequest& request, RetractPlan& plan)
{
    const fs::path& folder = request.productFolder;
    const IniFile versions(displayPath(folder / "version.ini"));
    const std::int32_t newest = versions.readInteger(kVersionSection, "client_version", 1);
    auto manifests = manifestsOf(folder);
    const auto found = manifests.find(newest);
    if (newest < 2 || found == manifests.end()) {
        throw Failure(QStringLiteral("%1 holds no release to retract: version.ini names version %2, and there is no "
                                     "log/%2.ini")
                          .arg(displayPath(folder))
                          .arg(newest));
    }
    // Copied, because the erase below destroys the map entry that found points to.
    const std::vector<ManifestLine> lines = found->second;
    manifests.erase(found);
    // Manifests numbered above version.ini's version must not count as earlier releases, or they
    // would make a new file look old and give a wrong version to return to.
    std::erase_if(manifests, [newest](const auto& manifest) { return manifest.first > newest; });
    const PatchPublisher history(folder, request.history, 1);
    for (const ManifestLine& line : lines) {
        const QByteArray path = line.signedPath();
        const bool earlier = std::any_of(manifests.begin(), manifests.end(),
                                         [&path](const auto& manifest) { return names(manifest.second, path); });
        std::error_code error;
        // No earlier manifest names the file, so it counts as new in this release and has no older
        // content to return to.
        if (!earlier) {
            if (fs::is_regular_file(fileOf(folder, path), error)) {
                plan.remove.push_back(path);
            }
            continue;
        }
        const std::optional<fs::path> kept = history.keptBefore(path, newest);
        if (!kept) {
            throw Failure(QStringLiteral("Release %1 changed %2, and the history folder %3 keeps no earlier version of "
                                         "it; retract cannot give sites the file they had. Publish a new release with "
                                         "the file as it should be instead")
                              .arg(newest)
                              .arg(shown(path), displayPath(history.historyFolder())));
        }
        plan.restore.emplace_back(path, *kept);
    }
    // The highest version left, which need not be newest - 1: with manifests 3, 5 and 7,
    // retracting 7 returns to 5. With none left it is 1.
    const std::int32_t before = manifests.empty() ? 1 : manifests.rbegin()->first;
    plan.manifests[manifestPath(newest)] = std::nullopt;
    // The kept copy is preferred because it holds the data version as it was; the other branch has
    // to work it out from the script names.
    if (const auto keptVersions = history.keptAt("version.ini", before); keptVersions && before > 1) {
        plan.versionText = readWholeFile(*keptVersions);
    } else {
        const std::int32_t data =
            dataVersionBefore(lines, versions.readInteger(kVersionSection, "database_version", 1), manifests);
        plan.versionText = "[qmdatacont]\r\nclient_version=" + QByteArray::number(before) +
                           "\r\ndatabase_version=" + QByteArray::number(data) + "\r\n";
    }
    // The assignment fills the outer optional even when the history has no notes for that version,
    // so carryOut then removes the current ones.
    plan.notes = history.keptAt("bin/updatelog.txt", before);
    plan.setAside = newest;
}

void carryOut(const RetractRequest& request, const RetractPlan& plan, RetractOutcome& outcome)
{
    const fs::path& folder = request.productFolder;
    const PatchPublisher history(folder, request.history, 1);
    const auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    for (const auto& [path, from] : plan.restore) {
        copyFileAtomically(from, fileOf(folder, path));
        outcome.restored.push_back(path);
    }
    // Deletions are collected and done after the restores and manifest rewrites, so a rewritten
    // manifest has stopped naming a file before the file goes.
    std::vector<QByteArray> gone = plan.remove;
    for (const auto& [path, from] : plan.restore) {
        // Patches belonging to a restored file go too, since the content in the folder is no
        // longer that of the retracted release.
        for (const QByteArray& patch : history.patchesOf(path)) {
            gone.push_back(patch);
        }
    }
    for (const QByteArray& path : plan.remove) {
        for (const QByteArray& patch : history.patchesOf(path)) {
            gone.push_back(patch);
        }
    }
    for (const auto& [path, text] : plan.manifests) {
        if (text) {
            writeFileAtomically(fileOf(folder, path), *text, perms);
        } else {
            // Queued behind the product files and patches: if deleting one of those throws, the
            // newest manifest and version.ini still stand, and planNewest needs both to plan
            // again.
            gone.push_back(path);
        }
        outcome.manifests.push_back(path);
    }
    if (plan.notes) {
        if (*plan.notes) {
            copyFileAtomically(**plan.notes, fileOf(folder, "bin/updatelog.txt"));
        } else {
            gone.push_back("bin/updatelog.txt");
        }
    }
    for (const QByteArray& path : gone) {
        std::error_code error;
        // A file already gone returns false without an error and is passed over. A path requested
        // twice is therefore reported as removed once.
        if (fs::remove(fileOf(folder, path), error)) {
            outcome.removed.push_back(path);
        } else if (error) {
            throw Failure(QStringLiteral("Cannot remove %1: %2")
                              .arg(displayPath(fileOf(folder, path)), QString::fromLocal8Bit(error.message())));
        }
    }
    // Written after the rest, so sites are not pointed to the earlier version before its files and
    // manifests are in place.
    if (plan.versionText) {
        writeFileAtomically(folder / "version.ini", *plan.versionText, perms);
    }
    // Left until the folder is finished, because the restores above copy from the history.
    if (plan.setAside) {
        history.setAside(*plan.setAside);
    }
}

} // namespace

RetractOutcome retractFromProductFolder(const RetractRequest& request)
{
    RetractPlan plan;
    // The newest flag takes precedence; request.files is not read when it is set.
    if (request.newest) {
        planNewest(request, plan);
    } else {
        planFiles(request, plan);
    }
    RetractOutcome outcome;
    carryOut(request, plan, outcome);
    // Read after carryOut, so the outcome reports the versions now in the folder; retracting
    // single files leaves them unchanged.
    const IniFile versions(displayPath(request.productFolder / "version.ini"));
    outcome.softwareVersion = versions.readInteger(kVersionSection, "client_version", 1);
    outcome.dataVersion = versions.readInteger(kVersionSection, "database_version", 1);
    return outcome;
}

} // namespace au::publish
