#include "upload_plan.h"

#include "command_line.h"

#include <QUrl>

#include <algorithm>

namespace au::publish {

namespace {

constexpr QByteArrayView kTemporarySuffix = ".au-upload";

// Files compared by their bytes rather than by the server's list: the list and its signature are the
// list, and version.ini goes into place after the list, so the list says nothing about the server's copy.
bool comparedByContent(QByteArrayView path)
{
    return path == "SHA256SUMS" || path == "SHA256SUMS.minisig" || path == "version.ini";
}

bool differs(const QByteArray& path, const LocalFile& file, const ServerView& server)
{
    const auto found = server.files.find(path);
    if (found == server.files.end() || found->second != file.size) {
        return true;
    }
    if (comparedByContent(path)) {
        const auto content = server.contents.find(path);
        return content == server.contents.end() || content->second != file.content;
    }
    const auto digest = server.digests.find(path);
    return !file.digest || digest == server.digests.end() || digest->second != *file.digest;
}

QByteArray parentOf(QByteArrayView path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.first(slash).toByteArray();
}

// file:///path or /path: the bytes of the path as the file system has them.
UploadTarget folderTarget(const std::string& url)
{
    const QString text = QString::fromLocal8Bit(url.data(), static_cast<qsizetype>(url.size()));
    const auto refuse = [&](const QString& why) -> UploadTarget {
        throw UsageError(QStringLiteral("the upload folder %1: %2; write file:///<absolute path> or the absolute "
                                        "path itself")
                             .arg(text, why));
    };
    QByteArray path = QByteArray::fromStdString(url);
    if (path.startsWith("file:")) {
        const QUrl parsed(text, QUrl::StrictMode);
        if (!parsed.isValid() || !path.startsWith("file://")) {
            return refuse(QStringLiteral("is not a file:// address"));
        }
        if (!parsed.host().isEmpty() && parsed.host() != QLatin1String("localhost")) {
            return refuse(QStringLiteral("names the machine %1; mount its folder here and name the mount point")
                              .arg(parsed.host()));
        }
        if (parsed.hasQuery() || parsed.hasFragment()) {
            return refuse(QStringLiteral("has a query or a fragment"));
        }
        path = QByteArray::fromPercentEncoding(parsed.path(QUrl::FullyEncoded).toLatin1());
    }
    while (path.size() > 1 && path.endsWith('/')) {
        path.chop(1);
    }
    const QList<QByteArray> parts = path.mid(1).split('/');
    if (!path.startsWith('/') || path == "/" || parts.contains("..") || parts.contains(".") ||
        parts.contains(QByteArray()) || path.contains('\0')) {
        return refuse(QStringLiteral("is not an absolute path below the root, without \".\" and \"..\" parts"));
    }
    UploadTarget target;
    target.folder = path;
    target.productDir = path + '/';
    return target;
}

} // namespace

bool isUploadAddress(const std::string& argument)
{
    return argument.starts_with("ftp://") || argument.starts_with("file:");
}

UploadTarget parseUploadUrl(const std::string& url)
{
    if (url.starts_with("file:") || url.starts_with("/")) {
        return folderTarget(url);
    }
    const QString text = QString::fromLocal8Bit(url.data(), static_cast<qsizetype>(url.size()));
    const QUrl parsed(text, QUrl::StrictMode);
    const auto refuse = [&](const QString& why) -> UploadTarget {
        throw UsageError(QStringLiteral("the upload address %1: %2; write ftp://user@host[:port]/<product folder>, "
                                        "file:///<folder> or /<folder>")
                             .arg(text, why));
    };
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("ftp")) {
        return refuse(QStringLiteral("is not an ftp:// address"));
    }
    if (!parsed.password().isEmpty() || text.section(QLatin1Char('@'), 0, 0).count(QLatin1Char(':')) > 1) {
        return refuse(QStringLiteral("holds a password, which would show in the process list; give it with "
                                     "--password-file or on standard input"));
    }
    if (parsed.userName().isEmpty() || parsed.host().isEmpty()) {
        return refuse(QStringLiteral("names no user or no host"));
    }
    if (parsed.hasQuery() || parsed.hasFragment()) {
        return refuse(QStringLiteral("has a query or a fragment"));
    }
    UploadTarget target;
    target.host = parsed.host();
    const int port = parsed.port(21);
    if (port <= 0 || port > 65535) {
        return refuse(QStringLiteral("has no valid port"));
    }
    target.port = static_cast<quint16>(port);
    target.user = parsed.userName(QUrl::FullyDecoded).toLocal8Bit();
    QByteArray path = QByteArray::fromPercentEncoding(parsed.path(QUrl::FullyEncoded).toLatin1());
    while (path.endsWith('/')) {
        path.chop(1);
    }
    if (path.isEmpty() || path.contains('\r') || path.contains('\n') || path.contains('\0') ||
        path.split('/').contains("..")) {
        return refuse(QStringLiteral("names no product folder, or one with \"..\" or a line break"));
    }
    target.productDir = path + '/';
    return target;
}

int publishingRank(QByteArrayView path)
{
    if (path == "version.ini") {
        return 5;
    }
    if (path == "SHA256SUMS.minisig") {
        return 4;
    }
    if (path == "SHA256SUMS") {
        return 3;
    }
    if (path == "RELEASE" || path == "PROGRAMS") {
        return 2;
    }
    if ((path.startsWith("log/") && path.count('/') == 1 && path.endsWith(".ini")) || path == "bin/updatelog.txt") {
        return 1;
    }
    return 0;
}

QByteArray temporaryNameOf(QByteArrayView path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return path.first(slash + 1).toByteArray() + '.' + path.sliced(slash + 1).toByteArray() + kTemporarySuffix;
}

bool isTemporaryName(QByteArrayView path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return path.sliced(slash + 1).startsWith('.') && path.endsWith(kTemporarySuffix);
}

bool isDotPath(QByteArrayView path)
{
    for (const QByteArray& part : path.toByteArray().split('/')) {
        if (part.startsWith('.')) {
            return true;
        }
    }
    return false;
}

UploadPlan planUpload(const std::map<QByteArray, LocalFile>& local, const ServerView& server, const RemovalRule& rule)
{
    UploadPlan plan;
    std::set<QByteArray> folders;
    for (const auto& [path, file] : local) {
        for (QByteArray folder = parentOf(path); !folder.isEmpty(); folder = parentOf(folder)) {
            folders.insert(folder);
        }
        if (differs(path, file, server)) {
            plan.sends.push_back(path);
        }
    }
    // The set is in byte order, so a folder comes right before the folders inside it.
    for (const QByteArray& folder : folders) {
        if (!server.folders.contains(folder)) {
            plan.folders.push_back(folder);
        }
    }
    std::stable_sort(plan.sends.begin(), plan.sends.end(),
                     [](const QByteArray& a, const QByteArray& b) { return publishingRank(a) < publishingRank(b); });
    std::set<QByteArray> overwritten;
    for (const QByteArray& path : plan.sends) {
        overwritten.insert(temporaryNameOf(path));
    }
    for (const auto& [path, size] : server.files) {
        if (local.contains(path) || overwritten.contains(path)) {
            continue;
        }
        const bool ours = isTemporaryName(path) || server.digests.contains(path) || comparedByContent(path);
        if (ours || rule.named.contains(path) || (rule.deleteOthers && !isDotPath(path))) {
            plan.removals.push_back(path);
        } else {
            plan.kept.push_back(path);
        }
    }
    // Servers leave files whose names start with "." out of their listings, so a file named to go is
    // removed whether the listing showed it or not.
    for (const QByteArray& path : rule.named) {
        if (!server.files.contains(path) && !local.contains(path)) {
            plan.removals.push_back(path);
            plan.unlisted.insert(path);
        }
    }
    std::sort(plan.removals.begin(), plan.removals.end());
    return plan;
}

} // namespace au::publish
