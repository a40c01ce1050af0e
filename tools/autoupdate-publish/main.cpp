// autoupdate-publish: the tool of the people who publish updates. It lays a release out in the
// product folder of the update server, writes the version manifest and version.ini, signs the
// folder's digest list and uploads it to every server, so that nobody writes manifests or digests by
// hand, and it refuses a release that sites would refuse or that would break them.

#include "command_line.h"
#include "common/error.h"
#include "key_rotation.h"
#include "publish_context.h"
#include "release.h"
#include "retract.h"
#include "settings/ini_file.h"
#include "signing.h"
#include "upload.h"
#include "verify/release_statement.h"

#include <QFile>
#include <QString>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace au::publish;

void say(const QString& line)
{
    std::cout << line.toLocal8Bit().constData() << '\n';
}

QString text(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes);
}

int keygen(const CommandLine& line)
{
    const fs::path publicKeyFile = line.required("-p");
    const fs::path secretKeyFile = line.required("-s");
    const auto publicKey = generateKeyPair(publicKeyFile, secretKeyFile, line.flag("--force"));
    say(QStringLiteral("Key pair %1 written.").arg(text(au::verify::minisign::keyIdText(publicKey.keyId))));
    say(QStringLiteral("The secret key %1 is NOT protected by a password: it is readable by its owner only "
                       "(mode 0600); keep it secret and off the update server.")
            .arg(displayPath(secretKeyFile)));
    say(QStringLiteral("The public key %1 holds the line for the clients' public_key setting:")
            .arg(displayPath(publicKeyFile)));
    say(text(publicKey.base64()));
    return 0;
}

void reportSigned(const fs::path& productFolder, const SignedList& list)
{
    say(QStringLiteral("SHA256SUMS of %1 lists %2 files and is signed with key %3.")
            .arg(displayPath(productFolder))
            .arg(list.files)
            .arg(text(list.keyId)));
    if (list.programs > 0) {
        say(QStringLiteral("PROGRAMS marks %1 file(s) as programs, which sites install executable.")
                .arg(list.programs));
    }
    say(QStringLiteral("Release statement: product %1, software version %2, data version %3, signed %4, expires %5 "
                       "(UTC).")
            .arg(QFile::decodeName(list.statement.product))
            .arg(list.statement.softwareVersion)
            .arg(list.statement.dataVersion)
            .arg(QString::fromLatin1(au::verify::expiryText(list.statement.issuedAt)),
                 QString::fromLatin1(au::verify::expiryText(list.statement.expiresAt))));
    say(QStringLiteral("Sites warn from 14 days before the expiry and refuse this release a day after it; renew it "
                       "before then with autoupdate-publish renew."));
    say(QStringLiteral("Rollout: %1.").arg(rolloutSchedule(list.statement)));
    const au::verify::KeyFields keys = au::verify::KeyFields::of(list.statement);
    if (keys.nextKey) {
        say(QStringLiteral("The statement announces the next key %1: sites that verify it trust that key from then on.")
                .arg(text(au::verify::minisign::keyIdText(keys.nextKey->keyId))));
    }
    if (keys.retiredKey) {
        say(QStringLiteral(
                "The statement retires key %1: sites that verify it refuse every release signed with that key "
                "from then on.")
                .arg(text(au::verify::minisign::keyIdText(*keys.retiredKey))));
    }
}

std::optional<std::string> positional(const CommandLine& line, std::size_t index)
{
    return index < line.positional.size() ? std::optional(line.positional[index]) : std::nullopt;
}

void requireFolder(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw au::Failure(QStringLiteral("The product folder %1 does not exist").arg(displayPath(folder)));
    }
}

// The rollout of a sign: as the options say; without them, the folder's current release signed again for
// the same versions keeps its rollout where it stands, since it is the same release.
au::verify::Rollout rolloutOfSigning(const PublishContext& context, const fs::path& productFolder)
{
    if (const std::optional<au::verify::Rollout> given = context.rollout(false)) {
        return *given;
    }
    const std::optional<CurrentSignature> current = currentSignatureOf(productFolder);
    if (!current || !current->statement) {
        return context.rollout(true).value_or(au::verify::Rollout());
    }
    const au::IniFile versions(displayPath(productFolder / "version.ini"));
    const bool same = current->statement->softwareVersion == versions.readInteger("qmdatacont", "client_version", 1) &&
                      current->statement->dataVersion == versions.readInteger("qmdatacont", "database_version", 1);
    return same ? rolloutSignedAgain(*current->statement) : context.rollout(true).value_or(au::verify::Rollout());
}

// The key fields the signing will carry, decided before the folder changes: a key that no site would
// trust stops the command there.
void checkSigningKey(const fs::path& productFolder, const au::verify::minisign::SecretKey& key, bool newKey)
{
    static_cast<void>(
        keyFieldsAfter(currentSignatureOf(productFolder), key.keyId(), newKey, displayPath(productFolder)));
}

ReleaseRequest releaseRequestOf(const PublishContext& context)
{
    const CommandLine& line = context.line();
    ReleaseRequest request;
    request.from = line.required("--from");
    request.to = context.productFolder(line.value("--to"));
    request.version = versionNumber("--version", line.required("--version"));
    if (const auto data = line.value("--data-version")) {
        request.dataVersion = versionNumber("--data-version", *data);
    }
    if (const auto notes = line.value("--notes")) {
        request.notes = fs::path(*notes);
    }
    if (const auto deltaFrom = line.value("--delta-from")) {
        request.deltaFrom = deltaFromCount(*deltaFrom);
    }
    request.history = context.history();
    request.shipSiteSettings = line.flag("--ship-site-settings");
    return request;
}

void reportRelease(const ReleaseRequest& request, const ReleaseOutcome& outcome)
{
    for (const ManifestEntry& entry : outcome.listed) {
        say(QStringLiteral("  %1\t%2\t%3 bytes").arg(text(entry.kind), text(entry.name)).arg(entry.size));
    }
    for (const MadePatch& patch : outcome.patches) {
        say(QStringLiteral("  patch\t%1\t%2 bytes, %3 % of %4")
                .arg(text(patch.patch))
                .arg(patch.size)
                .arg(100.0 * static_cast<double>(patch.size) / static_cast<double>(patch.targetSize), 0, 'f', 1)
                .arg(text(patch.target)));
    }
    say(QStringLiteral("Version %1 (data version %2): %3 new or changed files listed in log/%1.ini.")
            .arg(request.version)
            .arg(outcome.dataVersion)
            .arg(outcome.listed.size()));
}

int release(const PublishContext& context)
{
    const CommandLine& line = context.line();
    // A wrong address, option or product stops the release before anything changes.
    const ReleaseRequest request = releaseRequestOf(context);
    std::vector<UploadRequest> uploadTo;
    if (const auto address = line.value("--upload")) {
        uploadTo = context.uploadRequests(request.to, *address);
    }
    const QByteArray product = context.product(request.to, say);
    const std::int64_t expiresAt = context.expiresAt();
    static_cast<void>(context.rollout(true)); // a wrong number of days stops the release before anything changes
    std::error_code error;
    if (fs::is_directory(request.to, error)) {
        checkSignable(request.to, request.shipSiteSettings);
    }
    // The key is read first, so that a wrong password stops the release before anything changes.
    const auto key = loadSecretKey(context.keyFile());
    checkSigningKey(request.to, key, line.flag("--new-key"));
    const ReleaseOutcome outcome = publishRelease(request);
    reportRelease(request, outcome);
    QList<au::verify::ReleasePatch> announced;
    for (const MadePatch& patch : outcome.patches) {
        announced.append({patch.target, patch.base, patch.patch});
    }
    const SigningRequest signing{request.to,
                                 product,
                                 expiresAt,
                                 announced,
                                 context.rollout(true).value_or(au::verify::Rollout()),
                                 line.flag("--new-key")};
    reportSigned(request.to, signProductFolder(signing, key));
    if (!uploadTo.empty()) {
        return runUploads(std::move(uploadTo));
    }
    return 0;
}

int sign(const PublishContext& context)
{
    const CommandLine& line = context.line();
    if (line.flag("--renew") && line.value("--product")) {
        throw UsageError(
            QStringLiteral("sign --renew keeps the product of the current release; it takes no --product"));
    }
    const fs::path productFolder = context.productFolder(positional(line, 0));
    const std::int64_t expiresAt = context.expiresAt();
    requireFolder(productFolder);
    if (line.flag("--renew")) {
        const auto key = loadSecretKey(context.keyFile());
        reportSigned(productFolder, renewSignature(productFolder, expiresAt, key));
        return 0;
    }
    const QByteArray product = context.product(productFolder, say);
    const au::verify::Rollout rollout = rolloutOfSigning(context, productFolder);
    checkSignable(productFolder, line.flag("--ship-site-settings"));
    const auto key = loadSecretKey(context.keyFile());
    checkSigningKey(productFolder, key, line.flag("--new-key"));
    // The client lists log/ at every check and fails without it, also before the first release.
    createFolders(productFolder / "log");
    reportSigned(productFolder,
                 signProductFolder({productFolder, product, expiresAt, {}, rollout, line.flag("--new-key")}, key));
    return 0;
}

// A release signed again is signed with the key it was signed with; the key a release announced signs
// a new statement of the folder instead (sign), which completes the key change.
void refuseOtherKey(const fs::path& productFolder, const au::verify::minisign::SecretKey& key)
{
    const std::optional<CurrentSignature> current = currentSignatureOf(productFolder);
    if (!current || current->keyId == key.keyId() || !current->statement) {
        return;
    }
    const au::verify::KeyFields fields = au::verify::KeyFields::of(*current->statement);
    if (fields.nextKey && fields.nextKey->keyId == key.keyId()) {
        throw au::Failure(QStringLiteral("The release in %1 is signed with key %2, which announced key %3: signing it "
                                         "again keeps key %2. To sign with key %3 and retire key %2, sign the folder "
                                         "(autoupdate-publish sign) or publish the next release, then upload.")
                              .arg(displayPath(productFolder), text(au::verify::minisign::keyIdText(current->keyId)),
                                   text(au::verify::minisign::keyIdText(key.keyId()))));
    }
}

// The current release signed again with change, and the new signature on every server of the settings file:
// renew, halt, resume and rotate-key. prepare runs once the key is loaded, before anything is signed.
int signAgainEverywhere(const PublishContext& context, const StatementChange& change,
                        const std::function<void(const au::verify::minisign::SecretKey&)>& prepare = {})
{
    const fs::path productFolder = context.productFolder(positional(context.line(), 0));
    const std::int64_t expiresAt = context.expiresAt();
    requireFolder(productFolder);
    std::vector<UploadRequest> uploads;
    if (context.settings() && !context.settings()->servers.empty()) {
        uploads = context.uploadRequests(productFolder, std::nullopt);
    }
    const auto key = loadSecretKey(context.keyFile());
    refuseOtherKey(productFolder, key);
    if (prepare) {
        prepare(key);
    }
    reportSigned(productFolder, renewSignature(productFolder, expiresAt, key, change));
    if (uploads.empty()) {
        say(QStringLiteral("No server is named in a settings file; upload the folder to publish the new signature."));
        return 0;
    }
    return runUploads(std::move(uploads));
}

// The one command a vendor runs from a timer: the current release signed again, and the new signature on
// every server.
int renew(const PublishContext& context)
{
    return signAgainEverywhere(context, {});
}

int halt(const PublishContext& context)
{
    return signAgainEverywhere(context, [](au::verify::ReleaseStatement& statement) {
        halted(au::verify::Rollout::of(statement), statement.issuedAt).writeInto(statement);
    });
}

int resume(const PublishContext& context)
{
    return signAgainEverywhere(context, [](au::verify::ReleaseStatement& statement) {
        resumed(au::verify::Rollout::of(statement), statement.issuedAt).writeInto(statement);
    });
}

// The next key: made at -p and -s, or the public key file -p made elsewhere.
au::verify::minisign::PublicKey nextKeyOf(const CommandLine& line)
{
    const fs::path publicKeyFile = line.required("-p");
    if (const std::optional<std::string> secret = line.value("-s")) {
        const au::verify::minisign::PublicKey made = generateKeyPair(publicKeyFile, *secret, line.flag("--force"));
        say(QStringLiteral("Key pair %1 written: the secret key %2 (mode 0600, no password; keep it offline until it "
                           "signs) and the public key %3.")
                .arg(text(au::verify::minisign::keyIdText(made.keyId)), displayPath(*secret),
                     displayPath(publicKeyFile)));
        return made;
    }
    try {
        return au::verify::minisign::PublicKey::parse(readWholeFile(publicKeyFile));
    } catch (const au::VerifyFailure& failure) {
        throw au::Failure(QStringLiteral("%1: %2").arg(displayPath(publicKeyFile), failure.text()));
    }
}

int rotateKey(const PublishContext& context)
{
    std::optional<au::verify::minisign::PublicKey> next;
    const int status = signAgainEverywhere(
        context,
        [&next](au::verify::ReleaseStatement& statement) {
            au::verify::KeyFields fields = au::verify::KeyFields::of(statement);
            fields.nextKey = next;
            fields.writeInto(statement);
        },
        [&next, &context](const au::verify::minisign::SecretKey& key) {
            next = nextKeyOf(context.line());
            if (next->keyId == key.keyId()) {
                throw au::Failure(QStringLiteral("The next key is the key the release is signed with now; make a new "
                                                 "one with -p and -s"));
            }
        });
    say(QStringLiteral(
            "Once every site has checked (the longest a site goes without a check), set key= and public_key= "
            "of the settings file to the next key's files, sign the folder (autoupdate-publish sign) and "
            "upload: the first release signed with key %1 retires the current key at every site that "
            "trusts it. A site that missed this announcement refuses the releases of key %1 until its "
            "public_key is set by hand to %2.")
            .arg(text(au::verify::minisign::keyIdText(next->keyId)), text(next->base64())));
    return status;
}

int retract(const PublishContext& context)
{
    const CommandLine& line = context.line();
    RetractRequest request;
    request.productFolder = context.productFolder(positional(line, 0));
    request.newest = line.flag("--newest");
    for (const std::string& file : line.list("--file")) {
        request.files.push_back(QByteArray::fromStdString(file));
    }
    if (request.newest == !request.files.empty()) {
        throw UsageError(QStringLiteral("retract takes either --newest or one --file PATH or more"));
    }
    request.history = context.history();
    requireFolder(request.productFolder);
    const QByteArray product = context.product(request.productFolder, say);
    const std::int64_t expiresAt = context.expiresAt();
    const auto key = loadSecretKey(context.keyFile());
    checkSigningKey(request.productFolder, key, line.flag("--new-key"));
    const RetractOutcome outcome = retractFromProductFolder(request);
    for (const QByteArray& path : outcome.restored) {
        say(QStringLiteral("  restored\t%1").arg(QFile::decodeName(path)));
    }
    for (const QByteArray& path : outcome.removed) {
        say(QStringLiteral("  removed\t%1").arg(QFile::decodeName(path)));
    }
    say(QStringLiteral("Retracted; the product folder now offers version %1 (data version %2).")
            .arg(outcome.softwareVersion)
            .arg(outcome.dataVersion));
    checkSignable(request.productFolder, line.flag("--ship-site-settings"));
    reportSigned(request.productFolder,
                 signProductFolder({request.productFolder, product, expiresAt, {}, {}, line.flag("--new-key")}, key));
    say(QStringLiteral("Upload the folder (autoupdate-publish upload) to take it back on the servers."));
    return 0;
}

int upload(const PublishContext& context)
{
    const CommandLine& line = context.line();
    std::optional<std::string> folder = positional(line, 0);
    std::optional<std::string> address = positional(line, 1);
    // One argument that is an address names the server; the folder comes from the settings then. A plain
    // path alone is the local product folder, as it always was.
    if (folder && !address && isUploadAddress(*folder)) {
        address = folder;
        folder.reset();
    }
    const fs::path productFolder = context.productFolder(folder);
    std::vector<UploadRequest> requests = context.uploadRequests(productFolder, address);
    requireFolder(productFolder);
    return runUploads(std::move(requests));
}

int run(const CommandLine& line)
{
    if (line.command == "keygen") {
        return keygen(line);
    }
    const PublishContext context(line);
    if (line.command == "release") {
        return release(context);
    }
    if (line.command == "upload") {
        return upload(context);
    }
    if (line.command == "renew") {
        return renew(context);
    }
    if (line.command == "halt") {
        return halt(context);
    }
    if (line.command == "resume") {
        return resume(context);
    }
    if (line.command == "rotate-key") {
        return rotateKey(context);
    }
    if (line.command == "retract") {
        return retract(context);
    }
    return sign(context);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        const CommandLine line = parseCommandLine(arguments);
        if (line.help) {
            std::cout << usageText().constData();
            return 0;
        }
        if (line.version) {
            std::cout << versionText().constData();
            return 0;
        }
        return run(line);
    } catch (const UsageError& error) {
        std::cerr << "autoupdate-publish: " << error.what() << "\nTry 'autoupdate-publish --help'.\n";
        return kUsageExit;
    } catch (const au::Failure& failure) {
        std::cerr << "autoupdate-publish: " << failure.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "autoupdate-publish: " << error.what() << '\n';
        return 1;
    }
}
