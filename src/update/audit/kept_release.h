#pragma once

#include "update/audit/installation_audit.h"

#include <QString>

#include <vector>

namespace au {

class Installation;
struct RowPlan;
namespace verify {
class KeyChain;
class ReleaseCheck;
} // namespace verify

// The installed release kept with every install (what --verify and --repair check against): the signed
// files as the server sent them, and INSTALLED, the files this installation then holds of it (what the
// download fetched or found in place as signed, plus the files of the previous kept release whose digest
// did not change). Staged in Update/.autoupdate-installed/, so that the install's transaction puts it in
// place with the files or takes it back with them. A release that cannot be kept still goes in; only
// its later audit is lost.
void stageKeptRelease(const Installation& installation, const verify::ReleaseCheck& release,
                      const KeptReleaseFiles& signedFiles, const std::vector<RowPlan>& fetched,
                      const verify::KeyChain& keys);
// Removes the staging folder of the kept release, which the install emptied or a held release leaves.
void unstageKeptRelease(const Installation& installation);

// A file of the installed release that the installation no longer holds as signed.
struct DamagedFile {
    QByteArray installedPath;
    FileState state;
};

enum class AdoptOutcome { Adopted, Differs, Failed };
struct AdoptResult {
    AdoptOutcome outcome = AdoptOutcome::Failed;
    std::vector<DamagedFile> damaged; // what differs (Differs)
    QString failure;                  // why it failed (Failed)
};

// Takes release (verified by the check) as the one the installation keeps as installed, when every file
// of it that an install places is in place as signed: a site set up by the vendor's installer is then
// audited from its first day. Otherwise nothing is changed. offeredVersion names it in the log.
[[nodiscard]] AdoptResult adoptRelease(const Installation& installation, const verify::ReleaseCheck& release,
                                       const KeptReleaseFiles& signedFiles, const QString& offeredVersion);

} // namespace au
