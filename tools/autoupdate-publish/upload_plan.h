#pragma once

#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What an upload sends, and in which order: pure functions over what the publisher has and what the
// server holds, so that the order that keeps every moment of an upload a whole release is one table.
namespace au::publish {

// Where a product folder is published: ftp://user@host[:port]/<product folder>, whose product folder is
// an absolute path ending in "/", as the sites' productdir names it; or a folder of this machine,
// file:///<path> or /<path>.
struct UploadTarget {
    QString host;
    quint16 port = 21;
    QByteArray user;
    QByteArray productDir;
    // A folder's absolute path, without a "/" at its end; empty for a server. productDir is then the
    // same path with the "/".
    QByteArray folder;

    [[nodiscard]] bool isFolder() const { return !folder.isEmpty(); }

    friend bool operator==(const UploadTarget&, const UploadTarget&) = default;
};

// Throws UsageError for anything but ftp://, file:// and an absolute path, for a password in the address
// (it would be seen in the process list and the shell's history), for a missing user, host or product
// folder, and for a folder with a "." or ".." part or a host (file://host/ is another machine's). User
// and path may be percent-encoded in an address, never in a plain path.
[[nodiscard]] UploadTarget parseUploadUrl(const std::string& url);
// Whether a command-line argument is an upload address rather than the local product folder.
[[nodiscard]] bool isUploadAddress(const std::string& argument);

// One file of the release to publish: every file the local SHA256SUMS lists, with its size and digest,
// and the list and its signature themselves (compared by content, so without digest).
struct LocalFile {
    std::int64_t size = 0;
    std::optional<verify::Digest> digest;
    QByteArray content; // SHA256SUMS, SHA256SUMS.minisig and version.ini: their bytes, compared whole
};

// The server as the publisher sees it before it changes anything.
struct ServerView {
    std::map<QByteArray, std::int64_t> files; // every regular file below the product folder, by LIST
    std::set<QByteArray> folders;             // every folder below it ("" is the product folder itself)
    // The digests of the server's SHA256SUMS, when it has one the publisher may believe (see upload.cpp).
    std::map<QByteArray, verify::Digest> digests;
    std::map<QByteArray, QByteArray> contents; // the server's SHA256SUMS, SHA256SUMS.minisig, version.ini
};

// The order in which files are put in place; a lower rank is renamed into place first. The idea: a
// file appears only after everything it names is there, and what a client reads first changes last
// but one.
//   0  the release's files and patches (nothing a check reads; the new list will name them)
//   1  the manifests log/*.ini and the release notes bin/updatelog.txt
//   2  RELEASE and PROGRAMS
//   3  SHA256SUMS, then 4 SHA256SUMS.minisig right after it: a client reads the list first and the
//      signature next, so renaming them in the order they are read leaves the shortest moment in which
//      one client can meet a new list with the old signature
//   5  version.ini, which names the new versions only once the signed release that states them is there
// Files the new release no longer names are removed after all of these.
[[nodiscard]] int publishingRank(QByteArrayView path);

// The name a file goes up under before its rename: hidden (a leading dot, which FTP servers leave out
// of listings) and not a manifest's name, in the file's own folder, so that the rename never crosses
// folders. The same name every run, so that a run broken off leaves nothing that the next run does not
// overwrite.
[[nodiscard]] QByteArray temporaryNameOf(QByteArrayView path);
[[nodiscard]] bool isTemporaryName(QByteArrayView path);

struct UploadPlan {
    std::vector<QByteArray> folders; // to create, each after its parent
    std::vector<QByteArray> sends;   // in publishingRank order, then path order
    std::vector<QByteArray> removals;
    std::vector<QByteArray> kept;  // on the server, not the release's, and left there
    std::set<QByteArray> unlisted; // removals named to go that the server's listing did not show

    [[nodiscard]] bool empty() const { return folders.empty() && sends.empty() && removals.empty(); }
};

// Which files of the server that the release does not hold an upload removes: always those an earlier
// release put there (the server's signed list names them) and its own temporary files; with
// deleteOthers every other file too but those with a part whose name starts with "." (a quota file, a
// hidden folder of the server's), which go only when named.
struct RemovalRule {
    bool deleteOthers = false;
    std::set<QByteArray> named; // paths below the product folder
};

// Whether a path below the product folder has a part whose name starts with ".".
[[nodiscard]] bool isDotPath(QByteArrayView path);

// A file is sent when the server lacks it or has another size, or when its digest is not the one of the
// server's list (or, for the list, its signature and version.ini, when the server's bytes differ). A file
// on the server that the release does not hold is removed as rule says, or kept; symbolic links are
// left alone.
[[nodiscard]] UploadPlan planUpload(const std::map<QByteArray, LocalFile>& local, const ServerView& server,
                                    const RemovalRule& rule = {});

} // namespace au::publish
