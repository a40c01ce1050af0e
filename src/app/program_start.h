#pragma once

#include <QIODevice>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace au {

// The installation a run works in: the folder of --dir <folder> (or --dir=<folder>), else of
// AUTOUPDATE_DIR, else the executable's folder, so that one installed program serves an installation
// elsewhere; its log, lock, staging tree and state all go there. arguments are the rest, without --dir
// and its folder. A --dir without a folder is a usage error (status 64), a folder that is not there an
// error (status 1), with refusal saying so.
struct InstallationChoice {
    QString appDir; // with a trailing separator
    QStringList arguments;
    QString refusal;
    int status = 0;
};
[[nodiscard]] InstallationChoice chooseInstallation(const QStringList& arguments,
                                                    const QProcessEnvironment& environment,
                                                    const QString& executableFolder);

// Why a run must stop before it has done anything; nothing when it may go on. programSafe tells whether
// the program's own folder may be read by the toolkit (for a window that shows the refusal): it may not
// when that folder is what another user can change.
struct StartRefusal {
    QString text;
    bool programSafe = true;
    [[nodiscard]] bool refused() const { return !text.isEmpty(); }
};

// Settles the identity of a run by root, first thing, before the toolkit reads a file of the program's
// folder (qt.conf, plugins): root refuses to run a program that another user could have changed (the
// file, its folder, any folder above it, ACLs counted). Then, over an installation folder that belongs
// to another user, the process becomes that user (with all the user's groups) for the whole run, so
// that nothing of the installation (a link, a forged journal, a setting that points outside) can make
// root do what its owner could not, and the product is started as its owner. Over root's own
// installation the run goes on as root only when no other user can write any part of it. A run by
// anybody but root is left as it is.
[[nodiscard]] StartRefusal settleIdentity(const QByteArray& executable, const QString& appDir);

// Refuses a Sys_name of Davazire.inf that names one of the updater's own files (its settings, log,
// lock, state or staging tree) or the updater itself: the product is started from that name, and
// those are what others can make the updater write. Empty when Sys_name is anything else.
[[nodiscard]] QString refusedProductName(const QString& appDir, const QByteArray& executable);

// Whether the window has a display to open on: an X or Wayland display, or a platform chosen by
// QT_QPA_PLATFORM (offscreen, for one).
[[nodiscard]] bool hasDisplay(const QProcessEnvironment& environment);

// The temporary files of one run live in a folder of their own below the installation,
// .autoupdate-tmp/<process ID>, which TMPDIR names for the run (the product gets the TMPDIR it had).
// Created after the identity is settled, so it is the installation owner's; removed when the object
// goes. Folders of runs that were killed (their process is gone) are removed first, without following
// any link in them.
class RunTemporaryFolder {
public:
    explicit RunTemporaryFolder(const QString& appDir);
    ~RunTemporaryFolder();
    RunTemporaryFolder(const RunTemporaryFolder&) = delete;
    RunTemporaryFolder& operator=(const RunTemporaryFolder&) = delete;
    RunTemporaryFolder(RunTemporaryFolder&&) = delete;
    RunTemporaryFolder& operator=(RunTemporaryFolder&&) = delete;

private:
    QByteArray m_root;
    QByteArray m_name; // below m_root; empty when none was made
};

// A stream device over stdout or stderr that masks every known secret (LogFile::addSecret) in what it
// writes, one whole line at a time, so that a server that repeats a password cannot get it printed.
class MaskedOutput : public QIODevice {
public:
    explicit MaskedOutput(std::FILE* stream);
    ~MaskedOutput() override;
    MaskedOutput(const MaskedOutput&) = delete;
    MaskedOutput& operator=(const MaskedOutput&) = delete;
    MaskedOutput(MaskedOutput&&) = delete;
    MaskedOutput& operator=(MaskedOutput&&) = delete;

    [[nodiscard]] bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void emitLines(bool all);

    std::FILE* m_stream;
    QByteArray m_pending;
};

// Where this run's deployment settings come from: the autoupdate.ini that was found, the AUTOUPDATE_*
// variables that are set, and the defaults built into the program for the rest. Names only: a value
// may be a secret.
[[nodiscard]] QString deploymentSettingsSource(const QString& appDir, const QProcessEnvironment& environment);

// The first lines of every run in the log: the program's version, how it was started (its options;
// arguments that it ignores are only counted) and where its deployment settings come from.
void logProgramStart(const QStringList& arguments, const QString& appDir, const QProcessEnvironment& environment);

} // namespace au
