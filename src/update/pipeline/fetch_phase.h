#pragma once

#include "install/opened_folders.h"
#include "settings/local_path.h"
#include "update/check/download_row.h"
#include "update/fetch/file_fetch.h"

#include <QList>
#include <QSet>

#include <exception>
#include <vector>

namespace au {

class RowReport;
class StagingFolder;
struct PlannedRow;
namespace net {
class FileSource;
}
namespace verify {
class ReleaseCheck;
}

// The download's phase "fetch and verify": every planned file fetched from the source and verified into
// the staging folder, or found in place as signed. Several files go through the source's sessions (also
// one session, which replaces a connection lost during a file once): this thread makes the staging
// folder ready for each row first (its resolvers never leave this thread), the sessions run the const
// fetch chain on their own connections, and this thread finishes each row as it ends.
class FetchPhase {
public:
    FetchPhase(const FileFetch& fetch, const StagingFolder& staging, net::FileSource& source, RowReport& rows,
               const QList<DownloadRow>& listed);

    // True when every planned file was had.
    [[nodiscard]] bool run(const std::vector<PlannedRow>& fetches);
    // The rows whose installed file already had the signed digest.
    [[nodiscard]] const QSet<qsizetype>& rowsInPlace() const { return m_rowsInPlace; }

private:
    [[nodiscard]] bool fetchRow(const PlannedRow& planned);
    [[nodiscard]] bool fetchRowsInSessions(const std::vector<PlannedRow>& rows);
    void prepareRow(const RowPlan& plan, RowFetch& fetch);
    bool finishRow(const PlannedRow& planned, const RowFetch& fetch, std::exception_ptr failure);
    void stageInstalledCopy(const RowPlan& plan, const QString& localPath);
    [[nodiscard]] QString captionOf(const PlannedRow& planned) const;

    const FileFetch& m_fetch;
    const StagingFolder& m_staging;
    net::FileSource& m_source;
    RowReport& m_rows;
    const QList<DownloadRow>& m_listed;
    // The staging folders, which only the download changes, and the installation, which it only reads;
    // each folder is read once for the whole download.
    LocalPathResolver m_stagingPaths;
    LocalPathResolver m_installedPaths;
    OpenedFolders m_stagingFolders;
    QSet<qsizetype> m_rowsInPlace;
};

} // namespace au
