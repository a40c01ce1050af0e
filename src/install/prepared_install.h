#pragma once

#include "install/install_report.h"
#include "install/install_transaction.h"
#include "platform/folder.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace au {

// An install made in two steps, so that whatever must happen between them (the database's migration)
// happens only once the install can no longer fail for want of a file, a permission or room.
//
// Preparing places every regular file of the staging tree beside its target, under a temporary name in
// the target's own folder (a second name of the staged file where the file system allows, else a copy
// that reaches the disk), after every target was checked: a folder where a file goes, a read-only,
// immutable or append-only file or folder, a link on the way, a folder that cannot be made, a full disk
// all stop it there, with the path named in report(). The installation's files stay untouched; only the
// temporary names and the folders that new files need are new, each journalled by the transaction, so a
// rollback, or the recovery after a kill, removes them again. A prepared install also checks that the
// installation's file system has room for what the commit still writes (the journal, the versions).
//
// Moving in is then renames only: each replaced file aside into the transaction's folder, each placed
// file onto its target, all journalled before the first of them, as InstallTransaction describes. The
// caller records the versions and commits the transaction; an install that is never moved in is rolled
// back when the object goes, and the staging tree stays as it was.
class PreparedInstall {
public:
    // Places the staging tree source (a local path below the installation) over destination (the
    // installation folder, whose native path is root). Never throws: what went wrong is in report().
    PreparedInstall(const QByteArray& root, const QString& source, const QString& destination);
    ~PreparedInstall() = default;
    PreparedInstall(const PreparedInstall&) = delete;
    PreparedInstall& operator=(const PreparedInstall&) = delete;

    // Whether every staged file is placed and the commit has room; false leaves report() with why.
    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] const InstallReport& report() const { return m_report; }
    [[nodiscard]] InstallReport& report() { return m_report; }
    // The files placed, in the order they move in.
    [[nodiscard]] const std::vector<PlacedFile>& placed() const { return m_placed; }

    // The opened installation and the transaction; null when the install could not start at all.
    [[nodiscard]] const platform::Folder* installation() const { return m_installation ? &*m_installation : nullptr; }
    [[nodiscard]] InstallTransaction* transaction() { return m_transaction ? &*m_transaction : nullptr; }

    // Moves every placed file onto its target, renames only; each moved file is listed in report() as
    // installed. False, with the problem in report(), when a rename is refused; the caller then rolls
    // the transaction back. Only on a ready install.
    [[nodiscard]] bool moveIn();

    // Takes every placed file and every folder made for them away again: the installation is exactly
    // as before, and the staging tree keeps its files. True when that succeeded; false leaves the
    // journal for the next start.
    bool abandon();

private:
    void place(const QString& source, const QString& destination);
    void expectRoom();

    std::optional<platform::Folder> m_installation;
    std::optional<InstallTransaction> m_transaction;
    std::vector<PlacedFile> m_placed;
    InstallReport m_report;
    bool m_ready = false;
    std::optional<bool> m_undone; // how abandon() ended, once it ran
};

} // namespace au
