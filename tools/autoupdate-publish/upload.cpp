#include "upload.h"

#include "command_line.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/tls_fingerprint.h"
#include "echo_off.h"
#include "platform/terminal.h"
#include "release_rules.h"
#include "verify/digest_list.h"
#include "verify/minisign.h"
#include "verify/release_check.h"
#include "verify/release_index.h"

#include <QTemporaryDir>

#include <algorithm>
#include <deque>
#include <iostream>

namespace au::publish {

namespace {

constexpr QByteArrayView kListName = "SHA256SUMS";
constexpr QByteArrayView kSignatureName = "SHA256SUMS.minisig";
constexpr QByteArrayView kVersionName = "version.ini";
// version.ini is a few lines; a server's copy larger than this is not ours and is simply replaced.
constexpr std::int64_t kMaxVersionFileBytes = std::int64_t{64} * 1024;

QString shown(QByteArrayView path)
{
    return decodeGbk(path.toByteArray());
}

bool isManifestPath(QByteArrayView path)
{
    return path.startsWith("log/") && path.count('/') == 1 && path.toByteArray().toLower().endsWith(".ini");
}

fs::path localPathOf(const fs::path& folder, const QByteArray& listed)
{
    // The list is our own signed list, but a path that leaves the folder would still send a file from
    // elsewhere, so it is refused rather than followed.
    if (listed.isEmpty() || listed.startsWith('/') || listed.split('/').contains("..")) {
        throw Failure(
            QStringLiteral("SHA256SUMS lists the path %1, which leaves the product folder").arg(shown(listed)));
    }
    return folder / fs::path(listed.toStdString());
}

struct LocalRelease {
    std::map<QByteArray, LocalFile> files;
    std::optional<verify::ReleaseStatement> statement;
};

// The statement of a signature's trusted comment as it stands; only read, never trusted, unless the
// signature verified.
std::optional<verify::ReleaseStatement> statementOf(const QByteArray& signature)
{
    try {
        const QByteArray comment = verify::minisign::Signature::parse(signature).trustedComment;
        if (verify::ReleaseStatement::looksLikeStatement(comment)) {
            return verify::ReleaseStatement::parse(comment);
        }
    } catch (const Failure&) {
        // No statement that can be read: the release is judged by its list alone.
    }
    return std::nullopt;
}

// The release as its signed list states it. The files' bytes are read only for those that go up
// (checkSends): comparing with the server needs the digests the list signs, not the ones on disk.
LocalRelease readLocalRelease(const fs::path& folder, const std::optional<QByteArray>& publicKey)
{
    const QByteArray sums = readWholeFile(folder / kListName.toByteArray().toStdString());
    const QByteArray signature = readWholeFile(folder / kSignatureName.toByteArray().toStdString());
    std::optional<verify::DigestList> list;
    LocalRelease release;
    if (publicKey) {
        verify::ReleaseCheck check = verify::ReleaseCheck::fromFiles(*publicKey, sums, signature);
        check.acceptIndex(readWholeFile(folder / verify::ReleaseCheck::kIndexPath.toByteArray().toStdString()));
        list = check.list();
        release.statement = check.statement();
    } else {
        list = verify::DigestList::parse(sums);
        release.statement = statementOf(signature);
    }
    for (const QByteArray& path : list->paths()) {
        const fs::path local = localPathOf(folder, path);
        std::error_code error;
        if (!fs::is_regular_file(local, error)) {
            throw Failure(QStringLiteral("%1 is in the signed release of %2, but the folder does not hold it; sites "
                                         "would fail it at every update. Put it back, or take it out with "
                                         "autoupdate-publish retract --file %3")
                              .arg(displayPath(local), displayPath(folder), shown(path)));
        }
        LocalFile file;
        file.digest = list->find(path);
        file.size = static_cast<std::int64_t>(fileSize(local));
        if (path == kVersionName) {
            file.content = readWholeFile(local);
        }
        release.files.emplace(path, std::move(file));
    }
    release.files[kListName.toByteArray()] = {static_cast<std::int64_t>(sums.size()), std::nullopt, sums};
    release.files[kSignatureName.toByteArray()] = {static_cast<std::int64_t>(signature.size()), std::nullopt,
                                                   signature};
    return release;
}

// What sites would refuse or fail at, refused before the server changes: a release for another product
// than the folder it goes to, and manifests that name files the release does not hold.
void checkLocalRelease(const UploadRequest& request, const LocalRelease& release)
{
    const QByteArray folder = verify::productPathOf(request.target.productDir);
    if (release.statement && release.statement->product != folder && !request.mirror) {
        throw Failure(QStringLiteral("The release in %1 is signed for the product %2, but the address uploads it to "
                                     "%3: sites whose productdir is %3 would refuse it. Upload it to the folder /%2/, "
                                     "or sign it for this folder with autoupdate-publish sign --product /%3/ (for a "
                                     "mirror that serves the product under another folder, give --mirror)")
                          .arg(displayPath(request.productFolder), shown(release.statement->product), shown(folder)));
    }
    QStringList missing;
    for (const auto& [path, file] : release.files) {
        if (!isManifestPath(path)) {
            continue;
        }
        for (const ManifestLine& line : readManifestLines(readWholeFile(localPathOf(request.productFolder, path)))) {
            if (!release.files.contains(line.signedPath())) {
                missing.append(QStringLiteral("%1 (in %2)").arg(shown(line.signedPath()), shown(path)));
            }
        }
    }
    if (!missing.isEmpty()) {
        throw Failure(QStringLiteral("The manifests of %1 name files that its signed release does not hold: %2. Sites "
                                     "would fail those rows at every update; put the files back and sign, or take "
                                     "them out with autoupdate-publish retract --file")
                          .arg(displayPath(request.productFolder), missing.join(QStringLiteral(", "))));
    }
}

// Goes to the product folder, creating it and its parents when missing (a first upload). A check
// changes nothing, so there a missing folder is just an empty server.
bool enterProductFolder(net::FtpClient& ftp, const QByteArray& productDir, bool create)
{
    try {
        ftp.changeDir(productDir);
        return true;
    } catch (const FtpReplyFailure&) {
        if (!create) {
            return false;
        }
    }
    QByteArray prefix;
    for (const QByteArray& part : productDir.split('/')) {
        if (part.isEmpty()) {
            continue;
        }
        prefix += '/' + part;
        try {
            ftp.makeDir(prefix);
        } catch (const FtpReplyFailure&) {
            // Most likely there already; the change of folder below tells.
        }
    }
    ftp.changeDir(productDir);
    return true;
}

// Starts in the product folder, where enterProductFolder left the session.
void walkServer(net::FtpClient& ftp, const QByteArray& productDir, ServerView& view)
{
    std::deque<QByteArray> pending{QByteArray()};
    view.folders.insert(QByteArray());
    while (!pending.empty()) {
        const QByteArray folder = pending.front();
        pending.pop_front();
        if (!folder.isEmpty()) {
            ftp.changeDir(productDir + folder);
        }
        const QByteArray prefix = folder.isEmpty() ? QByteArray() : folder + '/';
        for (const net::ListEntry& entry : ftp.list()) {
            // A name no FTP command can carry cannot be removed or entered either; it is left alone.
            if (entry.name == "." || entry.name == ".." || entry.name.contains('/') || entry.name.contains('\r') ||
                entry.name.contains('\n')) {
                continue;
            }
            const QByteArray path = prefix + entry.name;
            if (entry.kind == net::EntryKind::Folder) {
                view.folders.insert(path);
                pending.push_back(path);
            } else if (entry.kind == net::EntryKind::File) {
                view.files[path] = entry.size;
            }
        }
    }
}

std::optional<QByteArray> fetchSmall(net::FtpClient& ftp, const QTemporaryDir& scratch, const QByteArray& remote,
                                     std::int64_t cap)
{
    const QString local = scratch.filePath(QStringLiteral("fetched"));
    try {
        ftp.get(remote, local, true, false, {}, cap);
    } catch (const FtpReplyFailure&) {
        return std::nullopt;
    } catch (const OversizedTransfer&) {
        return std::nullopt;
    }
    QFile file(local);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(QStringLiteral("Cannot read %1: %2").arg(local, file.errorString()));
    }
    return file.readAll();
}

// Reads the server's list, its signature and version.ini, and decides whether the list's digests may
// stand for the server's files. With the public key the list must verify, or be byte for byte the
// local list (which verified): an upload broken off between the renames of the list and of its
// signature then resumes without sending the release again.
QString readServerList(net::FtpClient& ftp, const UploadRequest& request, const std::map<QByteArray, LocalFile>& local,
                       ServerView& view)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        throw Failure(QStringLiteral("Cannot create a temporary folder: %1").arg(scratch.errorString()));
    }
    const auto caps = {std::pair{kListName, std::int64_t{verify::kMaxDigestListBytes}},
                       std::pair{kSignatureName, std::int64_t{verify::kMaxSignatureBytes}},
                       std::pair{kVersionName, kMaxVersionFileBytes}};
    for (const auto& [name, cap] : caps) {
        const QByteArray path = name.toByteArray();
        if (view.files.contains(path)) {
            if (auto content = fetchSmall(ftp, scratch, request.target.productDir + path, cap)) {
                view.contents[path] = std::move(*content);
            }
        }
    }
    const auto sums = view.contents.find(kListName.toByteArray());
    if (sums == view.contents.end()) {
        return QStringLiteral("the server has no SHA256SUMS");
    }
    std::optional<verify::DigestList> list;
    try {
        const bool ours = sums->second == local.at(kListName.toByteArray()).content;
        if (request.publicKey && !ours) {
            const auto signature = view.contents.find(kSignatureName.toByteArray());
            list = verify::ReleaseCheck::fromFiles(*request.publicKey, sums->second,
                                                   signature == view.contents.end() ? QByteArray() : signature->second)
                       .list();
        } else {
            list = verify::DigestList::parse(sums->second);
        }
    } catch (const Failure& failure) {
        return QStringLiteral("the server's SHA256SUMS was not believed: %1").arg(QString::fromUtf8(failure.what()));
    }
    for (const QByteArray& path : list->paths()) {
        view.digests[path] = *list->find(path);
    }
    return {};
}

// An upload never publishes a file that differs from what the list promises the sites. A file it does
// not send is the server's signed copy, whatever the local one has become since.
void checkSends(const fs::path& folder, const std::map<QByteArray, LocalFile>& local, const UploadPlan& plan)
{
    for (const QByteArray& path : plan.sends) {
        const LocalFile& file = local.at(path);
        if (!file.digest) {
            continue; // the list and its signature, checked together when they were read
        }
        const fs::path onDisk = localPathOf(folder, path);
        if (fileDigest(onDisk) != *file.digest) {
            throw Failure(QStringLiteral("%1 has changed since the release was signed; publish it with "
                                         "autoupdate-publish release or sign it again before the upload")
                              .arg(displayPath(onDisk)));
        }
    }
}

void carryOut(net::FtpClient& ftp, const UploadRequest& request, const std::map<QByteArray, LocalFile>& local,
              UploadOutcome& outcome, const std::function<void(const QString&)>& say)
{
    const QByteArray& productDir = request.target.productDir;
    for (const QByteArray& folder : outcome.plan.folders) {
        ftp.makeDir(productDir + folder);
        say(QStringLiteral("folder\t%1").arg(shown(folder)));
    }
    // Every file goes up under its temporary name before the first rename, so that the renames, which
    // are what clients can see, follow each other as closely as the server answers.
    for (const QByteArray& path : outcome.plan.sends) {
        ftp.put(displayPath(localPathOf(request.productFolder, path)), productDir + temporaryNameOf(path));
        outcome.bytesSent += local.at(path).size;
        say(QStringLiteral("sent\t%1\t%2").arg(shown(path)).arg(local.at(path).size));
    }
    for (const QByteArray& path : outcome.plan.sends) {
        ftp.rename(productDir + temporaryNameOf(path), productDir + path);
        say(QStringLiteral("placed\t%1").arg(shown(path)));
    }
    for (const QByteArray& path : outcome.plan.removals) {
        try {
            ftp.remove(productDir + path);
        } catch (const FtpReplyFailure& failure) {
            if (!outcome.plan.unlisted.contains(path)) {
                throw;
            }
            say(QStringLiteral("note\t%1 was not removed: %2").arg(shown(path), failure.message().english()));
            continue;
        }
        say(QStringLiteral("removed\t%1").arg(shown(path)));
    }
}

} // namespace

UploadOutcome uploadRelease(const UploadRequest& request, const std::function<void(const QString&)>& say)
{
    const LocalRelease release = readLocalRelease(request.productFolder, request.publicKey);
    checkLocalRelease(request, release);
    const std::map<QByteArray, LocalFile>& local = release.files;
    net::FtpClient ftp;
    ftp.setTls(request.tls);
    ftp.setPassive(request.passive);
    ftp.setTimeout(request.timeout);
    ftp.connect(request.target.host, request.target.port, request.target.user, request.password);
    UploadOutcome outcome;
    ServerView view;
    if (enterProductFolder(ftp, request.target.productDir, !request.checkOnly)) {
        walkServer(ftp, request.target.productDir, view);
        outcome.serverListDoubt = readServerList(ftp, request, local, view);
    } else {
        outcome.serverListDoubt =
            QStringLiteral("the server has no product folder %1").arg(shown(request.target.productDir));
    }
    if (const auto signature = view.contents.find(kSignatureName.toByteArray()); signature != view.contents.end()) {
        outcome.serverStatement = statementOf(signature->second);
    }
    outcome.plan = planUpload(local, view, request.removal);
    checkSends(request.productFolder, local, outcome.plan);
    if (!outcome.serverListDoubt.isEmpty()) {
        say(QStringLiteral("note\t%1; every file it names counts as different, and no other file is removed "
                           "without --delete")
                .arg(outcome.serverListDoubt));
    }
    if (!request.checkOnly) {
        carryOut(ftp, request, local, outcome, say);
    }
    ftp.quit();
    return outcome;
}

void checkUploadable(const UploadRequest& request)
{
    checkLocalRelease(request, readLocalRelease(request.productFolder, request.publicKey));
}

QByteArray readUploadPassword(const std::optional<fs::path>& passwordFile)
{
    QByteArray line;
    if (passwordFile) {
        line = readWholeFile(*passwordFile);
        line = line.left(line.indexOf('\n') < 0 ? line.size() : line.indexOf('\n'));
    } else {
        if (platform::standardInputIsTerminal()) {
            std::cerr << "FTP password: " << std::flush;
        }
        std::string typed;
        const EchoOff echoOff;
        if (!std::getline(std::cin, typed)) {
            throw Failure(QStringLiteral("No FTP password was given: name a file with --password-file, or give "
                                         "it on standard input"));
        }
        line = QByteArray::fromStdString(typed);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

QByteArray normalisedFingerprint(const std::string& text)
{
    const std::optional<QByteArray> fingerprint = parseTlsFingerprint(QByteArray::fromStdString(text));
    if (!fingerprint) {
        throw UsageError(QStringLiteral("--tls-fingerprint must be a SHA-256 fingerprint as `openssl x509 -noout "
                                        "-fingerprint -sha256` prints it (64 hexadecimal digits, colons and the "
                                        "\"sha256 Fingerprint=\" allowed), not \"%1\"")
                             .arg(QString::fromStdString(text)));
    }
    return *fingerprint;
}

} // namespace au::publish
