#pragma once

#include "common/message.h"
#include "update/check/checked_release.h"
#include "update/check/download_row.h"
#include "update/fetch/file_fetch.h"
#include "update/pipeline/download_observer.h"
#include "update/pipeline/download_plan.h"
#include "update/pipeline/migration.h"
#include "update/pipeline/staging.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

namespace au {

class Clock;
class DatabaseLink;
class InstallReport;
class InstallStep;
class Installation;
class PreparedInstall;
namespace net {
class FileSource;
}

// What one download works with: the release the check verified, the installation, where the files come
// from, the database, the install step, and whom it tells.
struct DownloadLinks {
    const CheckedRelease& release;
    const Installation& installation;
    net::FileSource& source;
    DatabaseLink& database;
    InstallStep& installStep;
    DownloadObserver& observer;
    const Clock& clock;
    std::chrono::seconds migrationLockWait; // db_lock_wait
};

// How the last download ended, for the window and the command line.
struct DownloadOutcome {
    // The owed scripts that it did not run, with why.
    QList<ScriptNotRun> scriptsNotRun;
    // Why nothing of the release was installed, with its reason code; empty when it was installed.
    Message notInstalled;
    // Why the staged files could not be made ready for the install (the row that fails says the rest).
    QString failure;
};

// One download of the release a check verified, from its plan to its record. Its inputs are values: the
// rows as they were ticked and the versions as they stand; it reports the rows and the stages to its
// observer and reads nothing back. Its phases make one rule true: prepare the install, migrate the
// database, commit the install, so program and schema never end at different releases.
class Download {
public:
    Download(const DownloadLinks& links, QList<DownloadRow> rows, const Versions& versions);

    // The whole update: plan, fetch and verify every planned file, keep the release beside the files, see
    // that every owed script can run, prepare the install, migrate, commit, record. True when the release
    // was installed and recorded. A file that cannot be had, a script that cannot run or fails, and an
    // install that cannot be prepared install nothing: the old release stays whole.
    bool run();
    // The files of the rows alone (a repair): planned, fetched and verified, and installed as one
    // install, all or nothing; no script, version or history row. False when a file could not be had.
    bool fetchAndInstallFiles();

    [[nodiscard]] const DownloadOutcome& outcome() const { return m_outcome; }

private:
    [[nodiscard]] DownloadRun plan();
    [[nodiscard]] bool fetchAndVerify(const DownloadRun& run);
    [[nodiscard]] bool prepared(DownloadRun& run, PreparedInstall& install);
    [[nodiscard]] bool commit(const DownloadRun& run, PreparedInstall& install);
    void record(const DownloadRun& run, bool installed);
    void abandon(DownloadRun& run);
    // Nothing of the release was installed: the rows, the stage and its message say why; the verified
    // staged files stay for the next run. refused: the prepared install's problems, when it failed.
    void hold(const DownloadRun& run, const InstallReport* refused);

    DownloadLinks m_links;
    const QList<DownloadRow> m_rows;
    const Versions m_versions;
    const FileFetch m_fetch;
    const StagingFolder m_staging;
    RowReport m_report;
    Migration m_migration;
    // The rows whose installed file already had the signed digest.
    QSet<qsizetype> m_rowsInPlace;
    DownloadOutcome m_outcome;
};

} // namespace au
