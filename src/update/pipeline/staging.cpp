#include "update/pipeline/staging.h"

#include "install/installation_files.h"
#include "install/opened_folders.h"
#include "platform/folder.h"
#include "settings/local_path.h"
#include "update/fetch/file_fetch.h"
#include "update/installation.h"
#include "update/pipeline/download_plan.h"

namespace au {

namespace {

using platform::EntryInfo;
using platform::PathFailure;

[[noreturn]] void refuseLinkForFolder(const platform::Folder& installation, const QByteArray& name)
{
    throw PathFailure(installation.textOf(name),
                      AU_TR("files", "a symbolic link stands where a folder was expected; links are never followed"));
}

// Removes every file and link below the staging folder name that this run did not put there (keep),
// so that only files this download verifies can be installed. The folders stay. Links are removed as
// links, never followed; one in place of a folder that this download stages into (needed) is refused,
// naming it, as is one in place of the staging folder itself.
void removeLeftovers(const platform::Folder& installation, const QByteArray& name, const QSet<QByteArray>& keep,
                     const QSet<QByteArray>& needed)
{
    const EntryInfo::Kind kind = installation.entry(name).kind;
    if (kind == EntryInfo::Kind::Missing) {
        return;
    }
    if (kind == EntryInfo::Kind::Link) {
        refuseLinkForFolder(installation, name);
    }
    for (const platform::FolderEntry& entry : installation.entries(name)) {
        const QByteArray path = name + '/' + entry.name;
        if (entry.kind == EntryInfo::Kind::Folder) {
            removeLeftovers(installation, path, keep, needed);
        } else if (entry.kind == EntryInfo::Kind::Link && needed.contains(path)) {
            refuseLinkForFolder(installation, path);
        } else if (entry.kind == EntryInfo::Kind::Link || !keep.contains(path)) {
            static_cast<void>(installation.remove(path));
        }
    }
}

// The names below the installation of paths; one that lies elsewhere has no name there and is left out.
QSet<QByteArray> installationNames(const platform::Folder& installation, const QSet<QString>& paths)
{
    QSet<QByteArray> names;
    for (const QString& path : paths) {
        try {
            names.insert(installationName(installation, path));
        } catch (const PathFailure&) {
        }
    }
    return names;
}

} // namespace

StagingFolder::StagingFolder(const Installation& installation, const FileFetch& fetch)
    : m_installation(installation)
    , m_fetch(fetch)
{
}

void StagingFolder::clearFor(const DownloadPlan& plan, const QSet<QString>& stagedByCheck) const
{
    const platform::Folder& installation = m_installation.folder();
    LocalPathResolver staging; // read before the leftovers go, and not used after
    // Files that an earlier download verified and left for their scripts stay; each is checked against
    // the signed list once more before it counts as fetched.
    removeLeftovers(installation, name(),
                    installationNames(installation, stagedByCheck) + resumablePartsOf(plan, staging) +
                        stagedFilesOf(plan, staging),
                    foldersOf(plan, staging));
}

void StagingFolder::clearButParts(const DownloadPlan& plan) const
{
    // Only the parts of transfers that broke off stay, to be continued by the next download.
    LocalPathResolver staging;
    removeLeftovers(m_installation.folder(), name(), resumablePartsOf(plan, staging), {});
}

void StagingFolder::removeStaged(const QString& localPath, LocalPathResolver& staging, OpenedFolders& folders) const
{
    const platform::Folder& installation = m_installation.folder();
    const QString target = staging.resolve(localPath);
    if (folders.remove(installation, installationName(installation, target))) {
        staging.noteChanged(target);
    }
}

QByteArray StagingFolder::name() const
{
    return installationName(m_installation.folder(), m_installation.path(QStringLiteral("Update")));
}

QSet<QByteArray> StagingFolder::foldersOf(const DownloadPlan& plan, LocalPathResolver& staging) const
{
    const QByteArray stagingFolder = name();
    QSet<QByteArray> folders;
    for (const PlannedRow& planned : plan.fetches) {
        QByteArray name =
            installationName(m_installation.folder(), staging.resolve(m_fetch.stagingPathOf(planned.plan)));
        for (qsizetype cut = name.lastIndexOf('/'); cut > stagingFolder.size(); cut = name.lastIndexOf('/')) {
            name.truncate(cut);
            folders.insert(name);
        }
    }
    return folders;
}

QSet<QByteArray> StagingFolder::resumablePartsOf(const DownloadPlan& plan, LocalPathResolver& staging) const
{
    QSet<QByteArray> names;
    for (const PlannedRow& planned : plan.fetches) {
        try {
            const std::optional<StagedPart> part =
                m_fetch.stagedPartOf(planned.plan, staging.resolve(m_fetch.stagingPathOf(planned.plan)));
            if (part && part->resumableLength() > 0) {
                names.insert(part->partName());
                names.insert(part->recordName());
            }
        } catch (const PathFailure&) {
            // a link on the way: the part is not used, and the removal of leftovers names the link
        }
    }
    return names;
}

QSet<QByteArray> StagingFolder::stagedFilesOf(const DownloadPlan& plan, LocalPathResolver& staging) const
{
    QSet<QByteArray> names;
    for (const PlannedRow& planned : plan.fetches) {
        try {
            names.insert(
                installationName(m_installation.folder(), staging.resolve(m_fetch.stagingPathOf(planned.plan))));
        } catch (const PathFailure&) {
            // a link on the way: nothing behind it is kept, and the removal of leftovers names the link
        }
    }
    return names;
}

} // namespace au
