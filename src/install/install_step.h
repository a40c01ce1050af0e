#pragma once

#include "common/user_prompts.h"
#include "install/install_report.h"
#include "platform/folder.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace au {

class InstallTransaction;
class PreparedInstall;

// The install step that ends every download run: it installs the staging tree Update\ over the
// installation folder as one transaction (see InstallTransaction) together with the offered versions,
// starts the product's main program, empties the staging tree and asks the program to end. The
// install-step window forwards to it.
class InstallStep {
public:
    struct Hooks {
        // Shows the failure message; must be set.
        UserPrompts* prompts = nullptr;
        // Asks the program to end once control returns to the message loop.
        std::function<void()> requestQuit;
        // Starts program detached and tells whether it started. program is the whole of AppDir followed
        // by Sys_name, resolved by the local path rules and never split. Unset: startDetached.
        std::function<bool(const QString& program)> startProgram;
        // False when the product must not be started (--no-launch).
        bool launch = true;
    };

    InstallStep(QString executableFolder, Hooks hooks);

    // Runs the step. Returns true only when every staged file was installed and the versions were
    // recorded; downloadComplete false (a ticked row failed) installs the files but records no
    // versions, so the next check offers the update again. When any file cannot be installed, every
    // file is put back as it was (rolledBack() tells whether that succeeded), the failure message is
    // shown and no versions are recorded. The product is started after the install has committed or
    // been undone, so on a whole release, old or new (not at all when the undo could not finish: the
    // next start settles the installation from the journal); the staging tree is emptied and the quit is
    // requested in every case. Throws FileWriteFailure when davazire.inf cannot take the versions; the
    // update is then undone, the old product started, the staging tree left as it is and no quit is
    // requested.
    bool InstallUpdate(bool downloadComplete = true);
    // The same for an install prepared before (prepare()), whatever happened since: a prepared install
    // that is not ready is undone and reported as a failed one.
    bool InstallUpdate(PreparedInstall& prepared, bool downloadComplete);

    // Places the staging tree beside the installation's files, changing none of them (see
    // PreparedInstall); nothing is started, emptied or asked to end.
    [[nodiscard]] std::unique_ptr<PreparedInstall> prepare();

    // The files of the last InstallUpdate: those installed and those that could not be.
    [[nodiscard]] const InstallReport& report() const { return m_report; }
    // Whether the last InstallUpdate undid an update that failed, leaving the old release whole.
    [[nodiscard]] bool rolledBack() const { return m_rolledBack; }

    // Starts program as it stands, without a shell: nothing in its text can become a second command or
    // an argument. The program gets this process's environment without its AUTOUPDATE_* settings. Does
    // not wait for the program.
    static bool startDetached(const QString& program);
    // The environment the product gets, as the program found it at its start (before it set its own
    // TMPDIR); unset, this process's environment. AUTOUPDATE_* settings are always left out.
    static void setProductEnvironment(const QProcessEnvironment& environment);
    // The file creation mask the product is started with: the one the program was given, before it set
    // its own. Unset, the product gets this process's.
    static void setProductCreationMask(platform::FileMode mask);

    // The executable's folder with a trailing separator (the design's AppDir); set by InstallUpdate itself.
    [[nodiscard]] const QString& appDir() const { return m_appDir; }

private:
    // The installation folder's path as the file system takes it, without a trailing separator.
    [[nodiscard]] QByteArray installationRoot() const;
    // Records the offered versions when recordVersions is set, then commits the transaction; when the
    // settings file cannot take them, undoes the update, starts the old product and rethrows.
    void recordAndCommit(const platform::Folder& installation, InstallTransaction& transaction, bool recordVersions);
    // Empties the staging tree Update/ below the installation.
    void emptyStaging(const platform::Folder& installation, const QByteArray& root) const;
    void startProduct(const platform::Folder& installation);
    // The name below the installation of the program that sysName names; nullopt with the reason when it
    // names anything else (an absolute path, "..", a link or a folder).
    std::optional<QByteArray> programName(const platform::Folder& installation, const QString& sysName,
                                          QString* refusal);

    QString m_executableFolder;
    QString m_appDir;
    Hooks m_hooks;
    InstallReport m_report;
    bool m_rolledBack = false;
};

} // namespace au
