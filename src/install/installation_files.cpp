#include "install/installation_files.h"

#include <QFile>

namespace au {

using platform::EntryInfo;
using platform::PathFailure;

QByteArray installationName(const platform::Folder& installation, const QString& path)
{
    QByteArray native = QFile::encodeName(path);
    while (native.size() > 1 && native.endsWith('/')) {
        native.chop(1);
    }
    const QByteArray prefix = installation.path() + '/';
    QByteArray name = native.startsWith(prefix) ? native.mid(prefix.size()) : QByteArray();
    if (!platform::Folder::isBeneath(name)) {
        throw PathFailure(path, AU_TR("install", "not a path below the installation %1").arg(installation.textOf({})));
    }
    return name;
}

void writeInstallationFile(const platform::Folder& installation, const QString& path, const QByteArray& content)
{
    try {
        const QByteArray name = installationName(installation, path);
        static_cast<void>(installation.remove(name));
        using platform::OpenMode;
        const platform::UniqueFd file =
            installation.openFile(name, OpenMode::Write | OpenMode::CreateNew | OpenMode::NonBlocking);
        if (const int error = platform::writeAll(file.get(), content); error != 0) {
            throw PathFailure(path, platform::errnoMessage(error), error);
        }
        // An updater run by root must not leave root's files in an installation that its user owns; a
        // user who cannot give the file away already owns it as the folder's owner does.
        const platform::EntryInfo folder = installation.info();
        try {
            installation.changeOwner(name, folder.ownership());
        } catch (const PathFailure&) {
        }
    } catch (const PathFailure& failure) {
        throw FileWriteFailure(failure.reasonCode(),
                               AU_TR("install", "Cannot write %1: %2").arg(failure.path()).arg(failure.reason()));
    }
}

InstallationFileWriter::InstallationFileWriter(const platform::Folder& installation)
    : m_installation(installation)
{
}

void InstallationFileWriter::write(const QString& path, const QByteArray& content)
{
    QByteArray name;
    try {
        name = installationName(m_installation, path);
    } catch (const PathFailure&) {
        writeInstallationFile(m_installation, path, content); // refuses it, naming the path
        return;
    }
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArray folderName = slash < 0 ? QByteArray() : name.left(slash);
    auto [opened, first] = m_folders.try_emplace(folderName);
    if (first && !folderName.isEmpty()) {
        try {
            opened->second.emplace(m_installation.folder(folderName));
        } catch (const PathFailure&) {
            // Left to writeInstallationFile, file by file.
        }
    }
    if (!folderName.isEmpty() && !opened->second) {
        writeInstallationFile(m_installation, path, content);
        return;
    }
    const platform::Folder& folder = folderName.isEmpty() ? m_installation : *opened->second;
    const QByteArray last = name.mid(slash + 1);
    try {
        static_cast<void>(folder.remove(last));
        using platform::OpenMode;
        const platform::UniqueFd file =
            folder.openFile(last, OpenMode::Write | OpenMode::CreateNew | OpenMode::NonBlocking);
        if (const int error = platform::writeAll(file.get(), content); error != 0) {
            throw PathFailure(path, platform::errnoMessage(error), error);
        }
        if (!m_owner) {
            m_owner = m_installation.info().ownership();
        }
        try {
            folder.changeOwner(last, *m_owner);
        } catch (const PathFailure&) {
        }
    } catch (const PathFailure& failure) {
        throw FileWriteFailure(failure.reasonCode(),
                               AU_TR("install", "Cannot write %1: %2").arg(failure.path()).arg(failure.reason()));
    }
}

bool createInstallationFolder(const platform::Folder& installation, const QString& path)
{
    try {
        return installation.makeFolder(installationName(installation, path));
    } catch (const PathFailure&) {
        return false;
    }
}

void expectInstallationFolder(const platform::Folder& installation, const QString& path)
{
    const QByteArray name = installationName(installation, path);
    const EntryInfo entry = installation.entry(name);
    if (entry.kind == EntryInfo::Kind::Link) {
        throw PathFailure(
            installation.textOf(name),
            AU_TR("install", "a symbolic link stands where a folder was expected; links are never followed"));
    }
    if (entry.kind != EntryInfo::Kind::Folder) {
        throw PathFailure(installation.textOf(name), AU_TR("install", "not a folder"));
    }
}

void removeInstallationFiles(const platform::Folder& installation, const QString& path)
{
    const QByteArray name = installationName(installation, path);
    for (const platform::FolderEntry& entry : installation.entries(name)) {
        if (entry.kind != EntryInfo::Kind::Folder) {
            try {
                static_cast<void>(installation.remove(name + '/' + entry.name));
            } catch (const PathFailure&) {
                // a file that stays is passed over silently
            }
        }
    }
}

} // namespace au
