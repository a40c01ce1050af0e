#pragma once

#include "common/message.h"
#include "update/check/download_row.h"
#include "update/fetch/row_plan.h"
#include "update/pipeline/script_verdicts.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace au {

// The paths of the signed list, for finding the one a row names. The exact path comes first, so that
// two signed files whose names differ only in letter case stay two files; without regard to ASCII
// letter case only when the exact path is not signed and exactly one signed path matches so, for a
// server that changed the case of a name.
class SignedNames {
public:
    explicit SignedNames(const QList<QByteArray>& signedPaths);
    [[nodiscard]] std::optional<QByteArray> match(QByteArrayView path) const;

private:
    QSet<QByteArray> m_exact;
    // Each path's key and the one signed path that has it; an empty path where two or more have it.
    QHash<QByteArray, QByteArray> m_folded;
};

// A row of the list as the download handles it: its index in the list and its plan.
struct PlannedRow {
    qsizetype row = 0;
    RowPlan plan;
    bool script = false; // an owed update script: the migration, not the fetch, completes its row
};

// An update script the database is owed: a SCRIPTS row above the installed data version (or any, while
// that version is unknown). An unticked one is owed all the same and is not run.
struct OwedScript {
    qsizetype row = 0;
    RowPlan plan;
    bool ticked = true;
};

// What a download does, worked out from the list, the signed names and the installed data version
// before anything is fetched.
struct DownloadPlan {
    std::vector<PlannedRow> fetches;                    // one per signed file, for the first ticked row that names it
    std::vector<OwedScript> scripts;                    // in ascending data version, list order among equals
    std::vector<OwedScript> earlierScripts;             // the release's scripts at or below the data version
    std::vector<qsizetype> needNothing;                 // ticked rows complete at once (a script already run, a repeat)
    std::vector<std::pair<qsizetype, Message>> refused; // ticked rows that fail before any transfer
};

// An update script that the download owed the database and did not run, and why.
struct ScriptNotRun {
    qsizetype row = 0;
    QByteArray name;
    Message reason; // with its reason code
};

// The state of one download, from its plan to its record: each phase reads what the earlier ones left.
struct DownloadRun {
    DownloadPlan plan;
    QString hostAddress;
    // The highest data version that a script of this download brought the database to.
    std::optional<std::int32_t> dataVersionReached;
    QList<ScriptNotRun> scriptsNotRun;
    // The data version the database holds under the migration lock, once taken.
    std::optional<std::int32_t> lockedDataVersion;
    // What the migration does with each owed script, in the order of plan.scripts; filled once every one
    // of them is known to be able to run.
    std::vector<ScriptVerdict> verdicts;
    // Why the release was not installed, when it was not; empty otherwise.
    Message notInstalled;
};

struct ManifestEntry;

// Two files of the release that would become one file in the installation, whose names only compare
// without regard to letter case ("reports/Daily.txt" and "reports/daily.txt", or the program "bin/a.exe"
// and a file "A.exe" of the installation's top): the signed paths of both.
struct CollidingPaths {
    QByteArray first;
    QByteArray second;
};

// The first such pair among the entries of the release's manifests, the rows they make; nothing when
// every row lands on a file of its own.
[[nodiscard]] std::optional<CollidingPaths> collidingPaths(const QList<ManifestEntry>& entries,
                                                           const SignedNames& names);

[[nodiscard]] DownloadPlan planDownload(const QList<DownloadRow>& rows, QByteArrayView productDir,
                                        const SignedNames& names, std::optional<std::int32_t> installedDataVersion);

} // namespace au
