#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

namespace au {

class FileFetch;
class Installation;
class LocalPathResolver;
class OpenedFolders;
struct DownloadPlan;

// The staging folder Update/ as one download sees it: what it may keep there and what goes. Every name
// is resolved beneath the installation's handle; links are removed as links and never followed.
class StagingFolder {
public:
    StagingFolder(const Installation& installation, const FileFetch& fetch);

    // Before the fetch: everything goes but what the check staged (the manifests), the parts a broken
    // transfer left for a file the plan fetches, and the files an earlier download verified for it (each
    // checked again before it counts). A link in place of Update/ or of a folder the plan stages into is
    // refused, naming it.
    void clearFor(const DownloadPlan& plan, const QSet<QString>& stagedByCheck) const;
    // After a file could not be had: only the parts to continue stay.
    void clearButParts(const DownloadPlan& plan) const;
    // Removes the staged file at localPath as an entry; its folder is opened once for all its files.
    void removeStaged(const QString& localPath, LocalPathResolver& staging, OpenedFolders& folders) const;

private:
    [[nodiscard]] QByteArray name() const;
    [[nodiscard]] QSet<QByteArray> foldersOf(const DownloadPlan& plan, LocalPathResolver& staging) const;
    [[nodiscard]] QSet<QByteArray> resumablePartsOf(const DownloadPlan& plan, LocalPathResolver& staging) const;
    [[nodiscard]] QSet<QByteArray> stagedFilesOf(const DownloadPlan& plan, LocalPathResolver& staging) const;

    const Installation& m_installation;
    const FileFetch& m_fetch;
};

} // namespace au
