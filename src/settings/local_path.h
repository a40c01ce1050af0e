#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace au {

// Local paths follow the rules of the product's home platform: "\" and "/" both separate parts, and
// names are matched without regard to case, so "Update\nowlog" and "update/NowLog" are one folder and
// Davazire.inf finds davazire.INF. On a case-sensitive file system each part is resolved against what
// exists: an exact match first, else the first name that matches without regard to case, else the
// part as written (a file or folder about to be created).
[[nodiscard]] QString resolveLocalPath(const QString& path);

// The folder of an executable path, always ending in a separator.
[[nodiscard]] QString folderWithSeparator(const QString& folder);

// Existence tests and the single-level operations of the folder set-up and the install step, each on
// the resolved path. They report results; callers that ignore results simply do not look.
[[nodiscard]] bool localFileExists(const QString& path); // anything that is not a folder
[[nodiscard]] bool localFolderExists(const QString& path);
bool createLocalFolder(const QString& path); // one level only, like CreateDirectory
bool deleteLocalFile(const QString& path);   // never removes a folder

// Resolves paths as resolveLocalPath does, for a caller that creates or removes many files in the same
// few folders and is the only one to change them meanwhile, such as the download into its staging
// folders. Each folder is read once, and a name missing there is looked up in memory; without this a
// folder that receives n new files is read n times, n^2 entries in all. The caller reports every file
// it creates with noteChanged; deleteFile reports its own.
class LocalPathResolver {
public:
    [[nodiscard]] QString resolve(const QString& path);
    [[nodiscard]] bool fileExists(const QString& path); // as localFileExists
    bool deleteFile(const QString& path);               // as deleteLocalFile

    // Looks again at the one entry a resolved path names, after the caller created or removed it.
    void noteChanged(const QString& resolvedPath);

private:
    // The entries of one folder in the order a scan met them; a removed one stays as a null array, so
    // that the first match of a name keeps its place.
    struct Folder {
        std::vector<QByteArray> entries;
        QSet<QByteArray> exact;
        QHash<QByteArray, std::size_t> firstAsciiMatch;
    };

    Folder& folder(const QByteArray& native);
    // The native path of the folder at path, resolved once, or nothing when no folder stands there.
    std::optional<QByteArray> existingFolder(const QString& path);
    static QByteArray resolveName(const Folder& folder, const QByteArray& name);

    std::map<QByteArray, Folder> m_folders;
    QHash<QString, QByteArray> m_resolvedFolders;
};

} // namespace au
