#pragma once

#include "platform/folder.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace au {

// The files that the check and the staging write below the installation, through its handle: every
// path is resolved beneath the opened installation folder without following links, so a link that a
// local user put in place of Update/, Update/nowlog or a file is an error that names it, never a way out.
// Paths are native or local paths already resolved by the local path rules, and must lie below the
// installation.

// The name below installation of path; throws platform::PathFailure when path lies elsewhere.
[[nodiscard]] QByteArray installationName(const platform::Folder& installation, const QString& path);

// Writes content as a new file at path: whatever stood there first goes (a link as a link). Throws
// FileWriteFailure naming the path when it cannot.
void writeInstallationFile(const platform::Folder& installation, const QString& path, const QByteArray& content);

// Writes many files into the same few folders as writeInstallationFile does, each folder opened once
// beneath the installation instead of once per file, and the installation's owner read once: the check
// stages thousands of manifests. A folder that cannot be opened so (missing, a link) is left to
// writeInstallationFile, whose failure names the file.
class InstallationFileWriter {
public:
    explicit InstallationFileWriter(const platform::Folder& installation);

    void write(const QString& path, const QByteArray& content);

private:
    const platform::Folder& m_installation;
    std::map<QByteArray, std::optional<platform::Folder>> m_folders; // by name below the installation
    std::optional<platform::Owner> m_owner;
};

// Creates the folder at path, one level; false when it could not (something stands there, its folder
// is missing or a link).
bool createInstallationFolder(const platform::Folder& installation, const QString& path);

// Makes sure a folder, not a link or a file, stands at path; throws platform::PathFailure naming what
// stands there otherwise.
void expectInstallationFolder(const platform::Folder& installation, const QString& path);

// Removes every file and link directly in the folder at path (sub-folders stay); a link in place of the
// folder itself is refused with platform::PathFailure, so nothing behind it is touched.
void removeInstallationFiles(const platform::Folder& installation, const QString& path);

} // namespace au
