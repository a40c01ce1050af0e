#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>

namespace au::test {

// Where a staging tree lies relative to the installation, which decides how a file gets installed.
enum class StagingPlace {
    SameFileSystem,  // the staged file is renamed into place
    SecondName,      // same file system, but every staged file has a hard link elsewhere: copied
    OtherFileSystem, // staged on tmpfs: copied across file systems
};
std::string placeName(StagingPlace place);
inline void PrintTo(StagingPlace place, std::ostream* out)
{
    *out << placeName(place);
}

// A staging folder at one of those places. valid() is false when the place does not exist here.
class StagingArea {
public:
    StagingArea(StagingPlace place, const QString& besideFolder);

    [[nodiscard]] bool valid() const { return !m_root.isEmpty(); }
    [[nodiscard]] const QString& root() const { return m_root; }
    // Gives every file below root a second name, for the SecondName place; does nothing elsewhere.
    void finish() const;

private:
    StagingPlace m_place;
    std::unique_ptr<QTemporaryDir> m_otherFileSystem;
    QString m_root;
    QString m_secondNames;
};

[[nodiscard]] mode_t permissionBits(const QString& path);
void setPermissionBits(const QString& path, mode_t mode);
[[nodiscard]] bool isSymlink(const QString& path);
[[nodiscard]] bool isRegularFile(const QString& path);
[[nodiscard]] ino_t inodeOf(const QString& path);
void makeSymlink(const QString& target, const QString& link);

// Paths relative to folder of every entry that is not a folder, and of every folder, hidden ones and
// links included, links not followed; sorted.
[[nodiscard]] QStringList filesBelow(const QString& folder);
[[nodiscard]] QStringList foldersBelow(const QString& folder);

} // namespace au::test
