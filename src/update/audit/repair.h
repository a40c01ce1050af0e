#pragma once

#include "update/audit/kept_release.h"
#include "update/check/download_row.h"

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace au {

class InstallStep;
class Installation;
struct CheckedRelease;

enum class RepairOutcome { NothingToRepair, Repaired, Refused, Failed };

// What a repair of the installed release is to do: the files the installation no longer holds as
// signed, and the rows through which the download's own phases fetch them (bin/ programs as BIN rows,
// never SCRIPTS, so no script runs). When it ends before any fetch, ended says how and failure why.
struct RepairPlan {
    std::optional<RepairOutcome> ended;
    QString failure;
    bool audited = false; // the installation was compared with its kept release: rows replace the list
    std::vector<DamagedFile> damaged;
    QList<DownloadRow> rows;
};

// Needs the release a check verified (checked), whose keys read the kept release, and refuses (Refused) when that is
// not the release the installation keeps: files of another release would leave a mix of two. offeredVersion names the
// server's release in that refusal.
[[nodiscard]] RepairPlan planRepair(const CheckedRelease* checked, const Installation& installation,
                                    const QString& offeredVersion);

// How the repair ended once its rows were fetched (fetched: every file was had) and installed by
// installStep; failure says why when it did not.
[[nodiscard]] RepairOutcome repairEnded(bool fetched, const InstallStep& installStep, QString& failure);

} // namespace au
