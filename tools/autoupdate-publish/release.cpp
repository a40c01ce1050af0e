#include "release.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "common/safe_name.h"
#include "release_rules.h"
#include "settings/ini_file.h"
#include "settings/ini_format.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace au::publish {

namespace {

constexpr QByteArrayView kVersionSection = "qmdatacont";

// The order of the manifest's sections is the order in which a client fetches the files and runs
// the scripts, so scripts are ordered by their number, not by their names ("9.sql" before "10.sql").
// Scripts come last: the client's history row keeps the text of the script of the last file it
// completed, and that should be the last script of the update rather than "no script".
enum class Group { Program, Other, Script };

struct PlannedFile {
    Group group = Group::Other;
    fs::path source;
    fs::path target; // inside the product folder
    QByteArray name; // the manifest's Name
    QByteArray kind; // the manifest's type
    std::int32_t scriptNumber = 0;
    QByteArray folderKey; // orders the files of the other sub-folders by folder
};

QString shown(QByteArrayView bytes)
{
    return QFile::decodeName(bytes.toByteArray());
}

// A name must come back out of the manifest and the client's path rules as it went in.
void checkName(QByteArrayView name, const fs::path& where)
{
    const auto refuse = [&where](const QString& why) {
        throw Failure(QStringLiteral("%1 cannot be published: %2").arg(displayPath(where), why));
    };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (isGbkLeadByte(name[i]) && i + 1 < name.size()) {
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            refuse(QStringLiteral("its name holds a control character"));
        } else if (byte == '\\') {
            refuse(QStringLiteral("its name holds a backslash, which the client reads as a folder separator"));
        }
    }
    const char first = name.front();
    const char last = name.back();
    if (first == ' ' || last == ' ') {
        refuse(QStringLiteral("blanks at the start or the end of its name are lost in the manifest"));
    }
    if (name.size() >= 2 && first == last && (first == '"' || first == '\'')) {
        refuse(QStringLiteral("quotation marks around its name are lost in the manifest"));
    }
}

bool isScriptName(QByteArrayView name, std::int32_t& number)
{
    if (name.size() < 5 || !gbkEqualsIgnoreCase(name.last(4), ".sql")) {
        return false;
    }
    const QByteArrayView digits = name.chopped(4);
    if (digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long long value = digits.toLongLong();
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    number = static_cast<std::int32_t>(value);
    return true;
}

QByteArray nameOf(const fs::path& path)
{
    return QByteArray::fromStdString(path.filename().native());
}

std::vector<fs::directory_entry> entriesOf(const fs::path& folder)
{
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        throw Failure(
            QStringLiteral("Cannot list %1: %2").arg(displayPath(folder), QString::fromLocal8Bit(error.message())));
    }
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return nameOf(a.path()) < nameOf(b.path());
    });
    return entries;
}

bool isFolder(const fs::directory_entry& entry)
{
    std::error_code error;
    return entry.is_directory(error);
}

void requireRegularFile(const fs::directory_entry& entry)
{
    std::error_code error;
    if (!entry.is_regular_file(error)) {
        throw Failure(QStringLiteral("%1 is neither a file nor a folder").arg(displayPath(entry.path())));
    }
}

// Refuses two names that only the letter case tells apart: the client's file system would take them
// for one file.
void checkCaseClash(std::map<QByteArray, fs::path>& seen, QByteArrayView name, const fs::path& path)
{
    const auto [it, inserted] = seen.emplace(gbkFoldCase(name), path);
    if (!inserted) {
        throw Failure(QStringLiteral("%1 and %2 differ only in letter case, which the client cannot tell apart")
                          .arg(displayPath(it->second), displayPath(path)));
    }
}

// The files of one sub-folder of the release folder: the database scripts, or a folder of the product.
void planFolder(const ReleaseRequest& request, const fs::directory_entry& entry, const QByteArray& name,
                std::int32_t dataVersion, std::vector<PlannedFile>& plan)
{
    const bool scripts = gbkEqualsIgnoreCase(name, "scripts");
    const QByteArray folder = scripts ? QByteArray("scripts") : name;
    std::map<QByteArray, fs::path> names;
    for (const fs::directory_entry& inner : entriesOf(entry.path())) {
        const QByteArray innerName = nameOf(inner.path());
        if (isFolder(inner)) {
            throw Failure(QStringLiteral("%1 is a folder inside a sub-folder; the client makes only one level of "
                                         "folders, so files lie at the top of the release folder or directly in "
                                         "one of its sub-folders")
                              .arg(displayPath(inner.path())));
        }
        requireRegularFile(inner);
        checkName(innerName, inner.path());
        checkCaseClash(names, innerName, inner.path());
        PlannedFile file{scripts ? Group::Script : Group::Other,
                         inner.path(),
                         request.to / folder.toStdString() / inner.path().filename(),
                         folder + '/' + innerName,
                         scripts ? QByteArray("SCRIPTS") : name,
                         0,
                         folder};
        if (scripts) {
            if (!isScriptName(innerName, file.scriptNumber)) {
                throw Failure(QStringLiteral("%1: a database script is named by its data version number and "
                                             "\".sql\", for example 12.sql")
                                  .arg(displayPath(inner.path())));
            }
            // The client records the release's data version as reached once its scripts ran; a
            // script above it would run again at every later update.
            if (file.scriptNumber > dataVersion) {
                throw Failure(QStringLiteral("%1 is above the data version %2 of this release; give "
                                             "--data-version %3 or more")
                                  .arg(displayPath(inner.path()))
                                  .arg(dataVersion)
                                  .arg(file.scriptNumber));
            }
        }
        plan.push_back(std::move(file));
    }
}

std::vector<PlannedFile> planRelease(const ReleaseRequest& request, std::int32_t dataVersion)
{
    std::error_code error;
    if (!fs::is_directory(request.from, error)) {
        throw Failure(QStringLiteral("The release folder %1 does not exist").arg(displayPath(request.from)));
    }
    std::vector<PlannedFile> plan;
    std::map<QByteArray, fs::path> topNames;
    for (const fs::directory_entry& entry : entriesOf(request.from)) {
        const QByteArray name = nameOf(entry.path());
        checkName(name, entry.path());
        checkCaseClash(topNames, name, entry.path());
        if (!isFolder(entry)) {
            requireRegularFile(entry);
            if (gbkEqualsIgnoreCase(name, "updatelog.txt")) {
                throw Failure(QStringLiteral("%1 would replace the release notes; give the notes with --notes instead")
                                  .arg(displayPath(entry.path())));
            }
            plan.push_back({Group::Program,
                            entry.path(),
                            request.to / "bin" / entry.path().filename(),
                            "bin/" + name,
                            "BIN",
                            0,
                            {}});
            continue;
        }
        if (gbkEqualsIgnoreCase(name, "bin")) {
            throw Failure(QStringLiteral("%1: program files lie at the top of the release folder, not in a bin folder")
                              .arg(displayPath(entry.path())));
        }
        if (gbkEqualsIgnoreCase(name, "log")) {
            throw Failure(QStringLiteral("%1: the log folder of the product folder holds the version manifests")
                              .arg(displayPath(entry.path())));
        }
        planFolder(request, entry, name, dataVersion, plan);
    }
    for (const PlannedFile& file : plan) {
        if (!isSafeRelativeName(file.name) || file.name.size() > kMaxValueBytes) {
            throw Failure(QStringLiteral("%1 cannot be published under the name %2")
                              .arg(displayPath(file.source), shown(file.name)));
        }
        const QByteArray installed = installedPathOf(file.name);
        const SiteFile site = siteFileOf(installed);
        if (site == SiteFile::State || (site == SiteFile::Settings && !request.shipSiteSettings)) {
            throw Failure(siteFileRefusal(displayPath(file.source), installed, site));
        }
    }
    std::stable_sort(plan.begin(), plan.end(), [](const PlannedFile& a, const PlannedFile& b) {
        return std::tie(a.group, a.folderKey, a.scriptNumber, a.name) <
               std::tie(b.group, b.folderKey, b.scriptNumber, b.name);
    });
    return plan;
}

QByteArray manifestDate(const fs::path& file)
{
    return QDateTime::fromSecsSinceEpoch(modificationTime(file))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toLatin1();
}

QByteArray sectionName(std::size_t number)
{
    return "file" + QByteArray::number(static_cast<qulonglong>(number));
}

// How many of count sections named as manifestText names them fit in the clients' list of sections.
std::size_t sectionsThatFit(std::size_t count)
{
    qsizetype used = 1; // the terminator that ends the list
    for (std::size_t number = 1; number <= count; ++number) {
        used += sectionName(number).size() + 1;
        if (used > kSectionNamesBufferBytes) {
            return number - 1;
        }
    }
    return count;
}

QByteArray manifestText(const std::vector<ManifestEntry>& entries)
{
    QByteArray text;
    int number = 0;
    for (const ManifestEntry& entry : entries) {
        const QByteArray section = sectionName(static_cast<std::size_t>(++number));
        text = iniWithValue(text, section, "Name", entry.name);
        text = iniWithValue(text, section, "type", entry.kind);
        text = iniWithValue(text, section, "Size", QByteArray::number(static_cast<qulonglong>(entry.size)));
        text = iniWithValue(text, section, "Date", entry.date);
    }
    return text;
}

// The data version of the release, after checking that the release is newer than the published one
// (client_version current) and does not go back in data version.
std::int32_t checkVersions(const ReleaseRequest& request, const IniFile& versions, std::int32_t current)
{
    const QString versionFile = displayPath(request.to / "version.ini");
    std::error_code error;
    if (request.version < 2 && !fs::exists(request.to / "version.ini", error)) {
        throw Failure(QStringLiteral("The first release of %1 must be version 2 or more: sites that have no version "
                                     "yet are at version 1 and take only a newer one. Give --version 2")
                          .arg(displayPath(request.to)));
    }
    if (request.version <= current) {
        throw Failure(QStringLiteral("Version %1 is not newer than version %2, the client_version of %3")
                          .arg(request.version)
                          .arg(current)
                          .arg(versionFile));
    }
    const std::int32_t currentData = versions.readInteger(kVersionSection, "database_version", 1);
    const std::int32_t dataVersion = request.dataVersion.value_or(currentData);
    if (dataVersion < currentData) {
        throw Failure(QStringLiteral("Data version %1 is below data version %2, the database_version of %3")
                          .arg(dataVersion)
                          .arg(currentData)
                          .arg(versionFile));
    }
    return dataVersion;
}

// The planned files that differ from the published ones; fails when there are none, or more than a
// manifest can show.
std::vector<const PlannedFile*> changedFiles(const ReleaseRequest& request, const std::vector<PlannedFile>& plan)
{
    std::vector<const PlannedFile*> changed;
    for (const PlannedFile& file : plan) {
        std::error_code error;
        if (!fs::exists(file.target, error) || !sameContent(file.source, file.target)) {
            changed.push_back(&file);
        }
    }
    if (changed.empty()) {
        throw Failure(QStringLiteral("No file of %1 differs from the published ones; there is nothing to release")
                          .arg(displayPath(request.from)));
    }
    // Clients list a manifest's sections through a buffer of 16384 bytes and silently pass over the
    // sections beyond it, so a release that names more files than fit would never deliver the rest.
    const std::size_t fit = sectionsThatFit(changed.size());
    if (fit < changed.size()) {
        throw Failure(QStringLiteral("The release changes %1 files, but a manifest can name at most %2 that "
                                     "clients will see; publish them in more than one release")
                          .arg(changed.size())
                          .arg(fit));
    }
    return changed;
}

} // namespace

ReleaseOutcome publishRelease(const ReleaseRequest& request)
{
    IniFile versions(displayPath(request.to / "version.ini"));
    const std::int32_t current = versions.readInteger(kVersionSection, "client_version", 1);
    const std::int32_t dataVersion = checkVersions(request, versions, current);
    std::optional<QByteArray> notes;
    if (request.notes) {
        notes = notesInGbk(readWholeFile(*request.notes), displayPath(*request.notes));
    }

    const std::vector<PlannedFile> plan = planRelease(request, dataVersion);
    ReleaseOutcome outcome;
    outcome.dataVersion = dataVersion;
    const std::vector<const PlannedFile*> changed = changedFiles(request, plan);

    const PatchPublisher patches(request.to, request.history, request.deltaFrom);
    std::vector<QByteArray> names;
    for (const PlannedFile* file : changed) {
        names.push_back(file->name);
    }
    patches.prepare(names, current);

    createFolders(request.to / "log");
    createFolders(request.to / "bin");
    for (const PlannedFile* file : changed) {
        createFolders(file->target.parent_path());
        copyFileAtomically(file->source, file->target);
        outcome.listed.push_back({file->name, file->kind, fileSize(file->source), manifestDate(file->source)});
    }
    // A file the release does not change still follows its source's execute bit, which is what marks
    // it a program in the signed list of programs.
    for (const PlannedFile& file : plan) {
        if (isProgramFile(file.source) != isProgramFile(file.target)) {
            setProgram(file.target, isProgramFile(file.source));
        }
    }
    outcome.patches = patches.make(names, request.version);
    // The manifest is written whole and renamed into place: a client that lists log/ meanwhile must
    // not fetch a manifest that names only some of the release's files.
    writeFileAtomically(request.to / "log" / (std::to_string(request.version) + ".ini"), manifestText(outcome.listed),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
    if (notes) {
        writeFileAtomically(request.to / "bin" / "updatelog.txt", *notes,
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    // The data version goes first: a client that already sees the new software version must also
    // see the data version that belongs to it.
    versions.writeInteger(kVersionSection, "database_version", dataVersion);
    versions.writeInteger(kVersionSection, "client_version", request.version);
    patches.keepReleaseFiles(request.version);
    return outcome;
}

} // namespace au::publish
