#include "upload.h"

#include "command_line.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/tls_fingerprint.h"
#include "echo_off.h"
#include "folder_destination.h"
#include "ftp_destination.h"
#include "platform/terminal.h"
#include "release_rules.h"
#include "verify/digest_list.h"
#include "verify/minisign.h"
#include "verify/release_check.h"
#include "verify/release_index.h"

#include <QFile>

#include <algorithm>
#include <iostream>
#include <memory>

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
    if (release.statement && !request.mirror && !request.target.isFolder() &&
        release.statement->product != verify::productPathOf(request.target.productDir)) {
        const QByteArray folder = verify::productPathOf(request.target.productDir);
        throw Failure(QStringLiteral("The release in %1 is signed for the product %2, but the address uploads it to "
                                     "%3: sites whose productdir is %3 would refuse it. Upload it to the folder /%2/, "
                                     "or sign it for this folder with autoupdate-publish sign --product /%3/ (for a "
                                     "mirror that serves the product under another folder, give --mirror)")
                          .arg(displayPath(request.productFolder), shown(release.statement->product), shown(folder)));
    }
    // A folder is served from a root above it (a web server's document root, a stick read as the site's
    // server), where sites find it under their productdir.
    if (release.statement && !request.mirror && request.target.isFolder() &&
        !baseOfFolder(request.target.folder, release.statement->product)) {
        throw Failure(QStringLiteral("The release in %1 is signed for the product %2, but the folder %3 does not end "
                                     "in /%2: sites whose productdir is /%2/ would not find it there, or would "
                                     "refuse it. Upload it to <document root or stick>/%2, or, for a folder that "
                                     "serves the product under another path, give --mirror")
                          .arg(displayPath(request.productFolder), shown(release.statement->product),
                               QFile::decodeName(request.target.folder)));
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

// Reads the server's list, its signature and version.ini, and decides whether the list's digests may
// stand for the server's files. With the public key the list must verify, or be byte for byte the
// local list (which verified): an upload broken off between the renames of the list and of its
// signature then resumes without sending the release again.
QString readServerList(UploadDestination& destination, const UploadRequest& request,
                       const std::map<QByteArray, LocalFile>& local, ServerView& view)
{
    const auto caps = {std::pair{kListName, std::int64_t{verify::kMaxDigestListBytes}},
                       std::pair{kSignatureName, std::int64_t{verify::kMaxSignatureBytes}},
                       std::pair{kVersionName, kMaxVersionFileBytes}};
    for (const auto& [name, cap] : caps) {
        const QByteArray path = name.toByteArray();
        if (view.files.contains(path)) {
            if (auto content = destination.fetch(path, cap)) {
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

void carryOut(UploadDestination& destination, const UploadRequest& request,
              const std::map<QByteArray, LocalFile>& local, UploadOutcome& outcome,
              const std::function<void(const QString&)>& say)
{
    for (const QByteArray& folder : outcome.plan.folders) {
        destination.makeFolder(folder);
        say(QStringLiteral("folder\t%1").arg(shown(folder)));
    }
    // Every file goes up under its temporary name before the first rename, so that the renames, which
    // are what clients can see, follow each other as closely as the server answers.
    for (const QByteArray& path : outcome.plan.sends) {
        destination.put(localPathOf(request.productFolder, path), temporaryNameOf(path));
        outcome.bytesSent += local.at(path).size;
        say(QStringLiteral("sent\t%1\t%2").arg(shown(path)).arg(local.at(path).size));
    }
    destination.beforeRenames();
    for (const QByteArray& path : outcome.plan.sends) {
        destination.rename(temporaryNameOf(path), path, publishingRank(path));
        say(QStringLiteral("placed\t%1").arg(shown(path)));
    }
    for (const QByteArray& path : outcome.plan.removals) {
        if (const std::optional<QString> refused = destination.remove(path)) {
            if (!outcome.plan.unlisted.contains(path)) {
                throw Failure(QStringLiteral("Cannot remove %1: %2").arg(shown(path), *refused));
            }
            say(QStringLiteral("note\t%1 was not removed: %2").arg(shown(path), *refused));
            continue;
        }
        say(QStringLiteral("removed\t%1").arg(shown(path)));
    }
}

// A destination that holds a release of another product is another product's folder (a mistyped folder,
// a stick of another product, a mirror's folder mixed up): its signed list names that product's files,
// which the upload would remove.
void refuseOtherProduct(const UploadRequest& request, const LocalRelease& release, const UploadOutcome& outcome)
{
    if (!release.statement || !outcome.serverStatement ||
        outcome.serverStatement->product == release.statement->product) {
        return;
    }
    throw Failure(QStringLiteral("%1 holds a release of the product %2, not of %3, which %4 is signed for; the "
                                 "upload would replace it and remove its files. Upload to the folder of %3, or "
                                 "empty this one first if it is to serve %3 from now on")
                      .arg(request.name, shown(outcome.serverStatement->product), shown(release.statement->product),
                           displayPath(request.productFolder)));
}

std::unique_ptr<UploadDestination> destinationOf(const UploadRequest& request, const LocalRelease& release)
{
    if (request.target.isFolder()) {
        const QByteArray& folder = request.target.folder;
        std::optional<QByteArray> base;
        if (release.statement) {
            base = baseOfFolder(folder, release.statement->product);
        }
        // A mirror's folder, or a release without a statement: only the folder itself may be created.
        if (!base) {
            base = folder.left(std::max<qsizetype>(folder.lastIndexOf('/'), 1));
        }
        return std::make_unique<FolderDestination>(folder, *base);
    }
    return std::make_unique<FtpDestination>(
        FtpDestination::Session{request.target, request.password, request.tls, request.passive, request.timeout});
}

} // namespace

std::optional<QByteArray> baseOfFolder(const QByteArray& folder, const QByteArray& product)
{
    const QByteArray tail = '/' + product;
    if (product.isEmpty() || !folder.endsWith(tail)) {
        return std::nullopt;
    }
    const QByteArray base = folder.chopped(tail.size());
    return base.isEmpty() ? QByteArray("/") : base;
}

UploadOutcome uploadRelease(const UploadRequest& request, const std::function<void(const QString&)>& say)
{
    const LocalRelease release = readLocalRelease(request.productFolder, request.publicKey);
    checkLocalRelease(request, release);
    const std::map<QByteArray, LocalFile>& local = release.files;
    const std::unique_ptr<UploadDestination> destination = destinationOf(request, release);
    UploadOutcome outcome;
    ServerView view;
    if (destination->enter(!request.checkOnly)) {
        destination->walk(view);
        outcome.serverListDoubt = readServerList(*destination, request, local, view);
    } else {
        outcome.serverListDoubt =
            QStringLiteral("the server has no product folder %1").arg(shown(request.target.productDir));
    }
    if (const auto signature = view.contents.find(kSignatureName.toByteArray()); signature != view.contents.end()) {
        outcome.serverStatement = statementOf(signature->second);
    }
    refuseOtherProduct(request, release, outcome);
    outcome.plan = planUpload(local, view, request.removal);
    checkSends(request.productFolder, local, outcome.plan);
    destination->checkPlan(outcome.plan);
    if (!outcome.serverListDoubt.isEmpty()) {
        say(QStringLiteral("note\t%1; every file it names counts as different, and no other file is removed "
                           "without --delete")
                .arg(outcome.serverListDoubt));
    }
    if (!request.checkOnly) {
        carryOut(*destination, request, local, outcome, say);
    }
    destination->finish();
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
