#include "patches.h"

#include "command_line.h"
#include "common/error.h"
#include "delta/mapped_file.h"
#include "delta/patch_apply.h"
#include "delta/patch_make.h"
#include "platform/unique_fd.h"
#include "verify/release_index.h"

#include <QFile>

#include <algorithm>
#include <set>

namespace au::publish {

using platform::errnoText;
using platform::writeAll;

namespace {

constexpr QByteArrayView kPatchInfix = verify::ReleaseIndex::kPatchInfix;
constexpr QByteArrayView kPatchSuffix = verify::ReleaseIndex::kPatchSuffix;
constexpr qsizetype kBaseHexDigits = verify::ReleaseIndex::kPatchBaseDigits;
constexpr int kMaxDeltaFrom = 20;

fs::path below(const fs::path& folder, const QByteArray& name)
{
    return folder / name.toStdString();
}

bool isLowerHex(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The folder itself, without the separators that may end it, so that its sibling can be named.
fs::path withoutTrailingSeparator(const fs::path& folder)
{
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

bool isInside(const fs::path& inner, const fs::path& outer)
{
    std::error_code error;
    const fs::path a = fs::weakly_canonical(inner, error);
    const fs::path b = fs::weakly_canonical(outer, error);
    const fs::path relative = a.lexically_relative(b);
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace

QByteArray patchName(QByteArrayView target, const verify::Digest& base)
{
    return verify::ReleaseIndex::patchPathOf(target, base);
}

bool isPatchName(QByteArrayView name)
{
    const qsizetype tail = kPatchInfix.size() + kBaseHexDigits + kPatchSuffix.size();
    if (name.size() <= tail || !name.endsWith(kPatchSuffix)) {
        return false;
    }
    const QByteArrayView end = name.last(tail);
    return end.startsWith(kPatchInfix) && isLowerHex(end.sliced(kPatchInfix.size(), kBaseHexDigits));
}

int deltaFromCount(const std::string& text)
{
    const bool digits = !text.empty() && text.size() <= 2 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int count = digits ? std::stoi(text) : -1;
    if (count < 0 || count > kMaxDeltaFrom) {
        throw UsageError(QStringLiteral("--delta-from must be a whole number from 0 to %1, not \"%2\"")
                             .arg(kMaxDeltaFrom)
                             .arg(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()))));
    }
    return count;
}

PatchPublisher::PatchPublisher(const fs::path& productFolder, const std::optional<fs::path>& historyFolder,
                               int deltaFrom)
    : m_product(productFolder)
    , m_deltaFrom(deltaFrom)
{
    if (historyFolder) {
        m_history = *historyFolder;
    } else {
        const fs::path product = withoutTrailingSeparator(productFolder);
        m_history = product.parent_path() / (product.filename().native() + ".history");
    }
    if (m_deltaFrom > 0 && isInside(m_history, m_product)) {
        throw Failure(QStringLiteral("The history folder %1 lies inside the product folder %2, where clients would "
                                     "see it; choose one outside with --history")
                          .arg(displayPath(m_history), displayPath(m_product)));
    }
}

void PatchPublisher::prepare(const std::vector<QByteArray>& names, std::int32_t currentVersion) const
{
    for (const QByteArray& name : names) {
        if (isPatchName(name)) {
            throw Failure(QStringLiteral("%1 cannot be published: its name has the form of a patch file")
                              .arg(QFile::decodeName(name)));
        }
    }
    if (m_deltaFrom == 0) {
        return;
    }
    for (const QByteArray& name : names) {
        const fs::path published = below(m_product, name);
        std::error_code error;
        if (!fs::is_regular_file(published, error)) {
            continue;
        }
        const std::optional<fs::path> kept = newestKept(name);
        if (kept && sameContent(*kept, published)) {
            continue;
        }
        const fs::path copy = below(m_history / std::to_string(currentVersion), name);
        createFolders(copy.parent_path());
        copyFileAtomically(published, copy);
    }
}

std::vector<MadePatch> PatchPublisher::make(const std::vector<QByteArray>& names, std::int32_t version) const
{
    std::vector<MadePatch> made;
    if (m_deltaFrom == 0) {
        return made;
    }
    for (const QByteArray& name : names) {
        const fs::path target = below(m_product, name);
        const fs::path copy = below(m_history / std::to_string(version), name);
        createFolders(copy.parent_path());
        copyFileAtomically(target, copy);
        // The old patches make the file's previous content, which no client is to install any more.
        removeOldPatches(name);
        const verify::Digest targetDigest = fileDigest(target);
        for (const fs::path& base : bases(name, targetDigest, version)) {
            if (auto patch = makeOne(name, base, fileDigest(base))) {
                made.push_back(std::move(*patch));
            }
        }
    }
    return made;
}

std::vector<MadePatch> PatchPublisher::listPatches(const std::vector<MadePatch>& known) const
{
    std::vector<MadePatch> listed;
    for (const QByteArray& path : regularFilesBelow(m_product)) {
        if (!isPatchName(path)) {
            continue;
        }
        const QByteArray target = path.chopped(kPatchInfix.size() + kBaseHexDigits + kPatchSuffix.size());
        std::error_code error;
        if (!fs::is_regular_file(below(m_product, target), error)) {
            continue;
        }
        const auto same =
            std::find_if(known.begin(), known.end(), [&path](const MadePatch& made) { return made.patch == path; });
        if (same != known.end()) {
            listed.push_back(*same);
            continue;
        }
        const QByteArray baseHex = path.right(kBaseHexDigits + kPatchSuffix.size()).left(kBaseHexDigits);
        for (const std::int32_t version : versionsNewestFirst()) {
            const fs::path kept = below(m_history / std::to_string(version), target);
            if (!fs::is_regular_file(kept, error)) {
                continue;
            }
            const verify::Digest digest = fileDigest(kept);
            if (verify::digestToHex(digest).startsWith(baseHex)) {
                listed.push_back(
                    {target, digest, path, fileSize(below(m_product, path)), fileSize(below(m_product, target))});
                break;
            }
        }
    }
    return listed;
}

void PatchPublisher::keepReleaseFiles(std::int32_t version) const
{
    if (m_deltaFrom == 0 || isInside(m_history, m_product)) {
        return;
    }
    for (const QByteArray& name : {QByteArray("version.ini"), QByteArray("bin/updatelog.txt")}) {
        const fs::path published = below(m_product, name);
        std::error_code error;
        if (fs::is_regular_file(published, error)) {
            const fs::path copy = below(m_history / std::to_string(version), name);
            createFolders(copy.parent_path());
            copyFileAtomically(published, copy);
        }
    }
}

std::optional<fs::path> PatchPublisher::keptBefore(const QByteArray& name, std::int32_t version) const
{
    for (const std::int32_t earlier : versionsNewestFirst()) {
        if (earlier < version) {
            if (auto kept = keptAt(name, earlier)) {
                return kept;
            }
        }
    }
    return std::nullopt;
}

std::optional<fs::path> PatchPublisher::keptAt(const QByteArray& name, std::int32_t version) const
{
    const fs::path kept = below(m_history / std::to_string(version), name);
    std::error_code error;
    if (fs::is_regular_file(kept, error)) {
        return kept;
    }
    return std::nullopt;
}

void PatchPublisher::setAside(std::int32_t version) const
{
    const fs::path kept = m_history / std::to_string(version);
    std::error_code error;
    if (!fs::is_directory(kept, error)) {
        return;
    }
    const fs::path aside = m_history / (std::to_string(version) + ".retracted");
    fs::remove_all(aside, error);
    fs::rename(kept, aside, error);
    if (error) {
        throw Failure(QStringLiteral("Cannot set the history of the retracted version aside as %1: %2")
                          .arg(displayPath(aside), QString::fromLocal8Bit(error.message())));
    }
}

std::vector<QByteArray> PatchPublisher::patchesOf(const QByteArray& name) const
{
    std::vector<QByteArray> found;
    const fs::path target = below(m_product, name);
    const QByteArray prefix = QByteArray::fromStdString(target.filename().native()) + kPatchInfix.toByteArray();
    const QByteArray folder = name.contains('/') ? name.left(name.lastIndexOf('/') + 1) : QByteArray();
    std::error_code error;
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const QByteArray file = QByteArray::fromStdString(it->path().filename().native());
        if (file.startsWith(prefix) && isPatchName(file) &&
            file.size() == prefix.size() + kBaseHexDigits + kPatchSuffix.size()) {
            found.push_back(folder + file);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::int32_t> PatchPublisher::versionsNewestFirst() const
{
    std::vector<std::int32_t> versions;
    std::error_code error;
    for (fs::directory_iterator it(m_history, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        try {
            if (!name.empty() && name.size() <= 10 &&
                std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                it->is_directory()) {
                versions.push_back(versionNumber("history", name));
            }
        } catch (const UsageError&) {
            // Not a folder this tool made; the publisher may keep other things beside them.
        }
    }
    std::sort(versions.rbegin(), versions.rend());
    return versions;
}

std::optional<fs::path> PatchPublisher::newestKept(const QByteArray& name) const
{
    for (const std::int32_t version : versionsNewestFirst()) {
        const fs::path kept = below(m_history / std::to_string(version), name);
        std::error_code error;
        if (fs::is_regular_file(kept, error)) {
            return kept;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> PatchPublisher::bases(const QByteArray& name, const verify::Digest& target,
                                            std::int32_t version) const
{
    std::vector<fs::path> found;
    std::set<verify::Digest> seen{target};
    for (const std::int32_t earlier : versionsNewestFirst()) {
        if (earlier >= version) {
            continue;
        }
        const fs::path kept = below(m_history / std::to_string(earlier), name);
        std::error_code error;
        if (!fs::is_regular_file(kept, error) || !seen.insert(fileDigest(kept)).second) {
            continue;
        }
        found.push_back(kept);
        if (found.size() == static_cast<std::size_t>(m_deltaFrom)) {
            break;
        }
    }
    return found;
}

void PatchPublisher::removeOldPatches(const QByteArray& name) const
{
    const fs::path target = below(m_product, name);
    const QByteArray prefix = QByteArray::fromStdString(target.filename().native()) + kPatchInfix.toByteArray();
    std::error_code error;
    std::vector<fs::path> old;
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const QByteArray file = QByteArray::fromStdString(it->path().filename().native());
        if (file.startsWith(prefix) && isPatchName(file) &&
            file.size() == prefix.size() + kBaseHexDigits + kPatchSuffix.size()) {
            old.push_back(it->path());
        }
    }
    for (const fs::path& path : old) {
        if (!fs::remove(path, error) && error) {
            throw Failure(QStringLiteral("Cannot remove the old patch %1: %2")
                              .arg(displayPath(path), QString::fromLocal8Bit(error.message())));
        }
    }
}

std::optional<MadePatch> PatchPublisher::makeOne(const QByteArray& name, const fs::path& base,
                                                 const verify::Digest& baseDigest) const
{
    const fs::path target = below(m_product, name);
    const delta::MappedFile baseBytes(QByteArray::fromStdString(base.native()));
    const delta::MappedFile targetBytes(QByteArray::fromStdString(target.native()));
    const auto targetSize = static_cast<std::uint64_t>(targetBytes.bytes().size());
    if (targetSize > delta::kMaxPatchedFileBytes) {
        return std::nullopt;
    }
    // A patch that saves little is not worth it: when it fails, the client fetches the full file
    // as well.
    const std::uint64_t limit = targetSize * 9 / 10;
    MadePatch made;
    made.target = name;
    made.base = baseDigest;
    made.patch = patchName(name, baseDigest);
    made.targetSize = targetSize;

    // Written beside its final name and renamed into place, so that a client never fetches half a patch.
    const fs::path path = below(m_product, made.patch);
    fs::path temporary = path;
    temporary += ".autoupdate-publish.tmp";
    std::error_code error;
    fs::remove(temporary, error);
    // Removed again unless it became the patch, whatever ends this call.
    TemporaryFile out = createTemporary(temporary, temporary);
    int writeError = 0;
    const std::optional<std::uint64_t> size =
        delta::makePatch(baseBytes.bytes(), targetBytes.bytes(), limit, [&out, &writeError](QByteArrayView piece) {
            if (writeError == 0) {
                writeError = writeAll(out.fd(), piece);
            }
        });
    if (writeError == 0) {
        writeError = out.close();
    }
    if (writeError != 0) {
        throw Failure(QStringLiteral("Cannot write %1: %2").arg(displayPath(temporary), errnoText(writeError)));
    }
    if (!size) {
        return std::nullopt;
    }
    fs::permissions(temporary,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    error);
    if (!error) {
        fs::rename(temporary, path, error);
    }
    if (error) {
        throw Failure(
            QStringLiteral("Cannot write %1: %2").arg(displayPath(path), QString::fromLocal8Bit(error.message())));
    }
    out.commit();
    made.size = *size;
    return made;
}

} // namespace au::publish
