#include "signing.h"

#include "common/error.h"
#include "echo_off.h"
#include "patches.h"
#include "platform/terminal.h"
#include "release_rules.h"
#include "settings/ini_file.h"
#include "verify/digest_list.h"
#include "verify/minisign.h"
#include "verify/program_list.h"
#include "verify/release_check.h"
#include "verify/release_index.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <iostream>
#include <string>

namespace au::publish {

namespace {

constexpr QByteArrayView kListName = "SHA256SUMS";
constexpr QByteArrayView kSignatureName = "SHA256SUMS.minisig";
constexpr QByteArrayView kVersionSection = "qmdatacont";

QByteArray readPassword(const fs::path& secretKeyFile)
{
    if (platform::standardInputIsTerminal()) {
        std::cerr << "Password for " << secretKeyFile.native() << ": " << std::flush;
    }
    std::string password;
    {
        const EchoOff echoOff;
        if (!std::getline(std::cin, password)) {
            throw Failure(QStringLiteral("The secret key %1 is encrypted, and no password was given on standard input")
                              .arg(displayPath(secretKeyFile)));
        }
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return QByteArray::fromStdString(password);
}

void refuseToReplace(const fs::path& file)
{
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) {
        throw Failure(QStringLiteral("%1 exists already; use --force to replace it").arg(displayPath(file)));
    }
}

} // namespace

verify::minisign::PublicKey generateKeyPair(const fs::path& publicKeyFile, const fs::path& secretKeyFile, bool force)
{
    if (!force) {
        refuseToReplace(secretKeyFile);
        refuseToReplace(publicKeyFile);
    }
    const verify::minisign::SecretKey key = verify::minisign::SecretKey::generate();
    writeFileAtomically(secretKeyFile, key.fileText(), fs::perms::owner_read | fs::perms::owner_write);
    const verify::minisign::PublicKey publicKey = key.publicKey();
    writeFileAtomically(publicKeyFile, publicKey.fileText(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
    return publicKey;
}

verify::minisign::SecretKey loadSecretKey(const fs::path& secretKeyFile)
{
    const QByteArray text = readWholeFile(secretKeyFile);
    try {
        if (!verify::minisign::SecretKey::isEncrypted(text)) {
            return verify::minisign::SecretKey::parse(text);
        }
        QByteArray password = readPassword(secretKeyFile);
        verify::minisign::SecretKey key = verify::minisign::SecretKey::parse(text, password);
        password.fill('\0');
        return key;
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("%1: %2").arg(displayPath(secretKeyFile), failure.text()));
    }
}

QByteArray productNameOf(const fs::path& productFolder)
{
    fs::path normal = fs::absolute(productFolder).lexically_normal();
    if (normal.filename().empty()) {
        normal = normal.parent_path();
    }
    return QByteArray::fromStdString(normal.filename().native());
}

namespace {

const auto kReadable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// The release's own files, which no site installs: never a program.
bool isOwnFile(QByteArrayView path)
{
    return path == "version.ini" || path.startsWith("log/") || isPatchName(path);
}

fs::path fileOf(const fs::path& productFolder, QByteArrayView relative)
{
    return productFolder / relative.toByteArray().toStdString();
}

// The statement's versions are version.ini's, read as a client reads them.
verify::ReleaseStatement statementFor(const fs::path& productFolder, const QByteArray& product, std::int64_t expiresAt)
{
    IniFile versions(displayPath(productFolder / "version.ini"));
    verify::ReleaseStatement statement;
    statement.product = product;
    statement.softwareVersion = versions.readInteger(kVersionSection, "client_version", 1);
    statement.dataVersion = versions.readInteger(kVersionSection, "database_version", 1);
    // The signing time tells sites which of two releases is the newer one, so that an older one that a
    // server serves again is refused.
    statement.issuedAt = QDateTime::currentSecsSinceEpoch();
    statement.expiresAt = expiresAt;
    if (statement.product.isEmpty() || statement.softwareVersion < 1 || statement.dataVersion < 1) {
        throw Failure(QStringLiteral("%1 needs a product name and version numbers from 1 on in version.ini")
                          .arg(displayPath(productFolder)));
    }
    return statement;
}

// The patches of the current RELEASE whose target and patch file are still there.
QList<verify::ReleasePatch> currentPatches(const fs::path& productFolder)
{
    std::error_code error;
    const fs::path current = fileOf(productFolder, verify::ReleaseCheck::kIndexPath);
    if (!fs::is_regular_file(current, error)) {
        return {};
    }
    QList<verify::ReleasePatch> kept;
    try {
        for (const verify::ReleasePatch& patch : verify::ReleaseIndex::parse(readWholeFile(current)).patches()) {
            if (fs::is_regular_file(fileOf(productFolder, patch.target), error) &&
                fs::is_regular_file(fileOf(productFolder, patch.patchPath), error)) {
                kept.append(patch);
            }
        }
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("%1: %2").arg(displayPath(current), failure.text()));
    }
    return kept;
}

// Checks what was written the way a client checks it; anything else is a fault of this tool, found
// here rather than on every site.
void checkAsAClient(const verify::minisign::SecretKey& key, const QByteArray& sums, const QByteArray& signature,
                    const QByteArray& index, const std::optional<QByteArray>& programs,
                    const verify::ReleaseStatement& statement)
{
    verify::ReleaseCheck check = verify::ReleaseCheck::fromFiles(key.publicKey().base64(), sums, signature);
    check.acceptIndex(index);
    if (programs) {
        check.acceptPrograms(*programs);
    }
    if (check.statement() != statement) {
        throw Failure(QStringLiteral("The release statement does not read back as it was written"));
    }
    // What sites read of the fields after the expiry, read as they read it.
    try {
        static_cast<void>(verify::Rollout::of(statement));
        static_cast<void>(verify::KeyChain(key.publicKey(), {}).after(key.keyId(), verify::KeyFields::of(statement)));
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("Sites would refuse this release statement: %1").arg(failure.text()));
    }
}

QByteArray signatureOf(const verify::minisign::SecretKey& key, const QByteArray& sums,
                       const verify::ReleaseStatement& statement)
{
    return key.sign(sums, statement.format()).fileText();
}

} // namespace

void checkSignable(const fs::path& productFolder, bool shipSiteSettings)
{
    std::error_code error;
    if (!fs::is_directory(productFolder / "log", error)) {
        return;
    }
    QStringList missing;
    for (const QByteArray& path : regularFilesBelow(productFolder)) {
        if (!path.startsWith("log/") || path.count('/') != 1 || !path.toLower().endsWith(".ini")) {
            continue;
        }
        for (const ManifestLine& line : readManifestLines(readWholeFile(fileOf(productFolder, path)))) {
            const QByteArray named = line.signedPath();
            if (!fs::is_regular_file(fileOf(productFolder, named), error)) {
                missing.append(QStringLiteral("%1 (in %2)").arg(QFile::decodeName(named), QFile::decodeName(path)));
                continue;
            }
            const QByteArray installed = installedPathOf(named);
            const SiteFile site = siteFileOf(installed);
            if (site == SiteFile::State || (site == SiteFile::Settings && !shipSiteSettings)) {
                throw Failure(siteFileRefusal(displayPath(fileOf(productFolder, named)), installed, site) +
                              QStringLiteral(" (take it out with autoupdate-publish retract --file %1)")
                                  .arg(QFile::decodeName(named)));
            }
        }
    }
    if (!missing.isEmpty()) {
        throw Failure(QStringLiteral("The manifests of %1 name files it does not hold: %2. Sites would fail those rows "
                                     "at every update. Put the files back, or take them out of the release with "
                                     "autoupdate-publish retract --file <path>")
                          .arg(displayPath(productFolder), missing.join(QStringLiteral(", "))));
    }
}

std::optional<QByteArray> currentProductOf(const fs::path& productFolder)
{
    std::error_code error;
    const fs::path signature = fileOf(productFolder, kSignatureName);
    if (!fs::is_regular_file(signature, error)) {
        return std::nullopt;
    }
    try {
        const QByteArray comment = verify::minisign::Signature::parse(readWholeFile(signature)).trustedComment;
        if (verify::ReleaseStatement::looksLikeStatement(comment)) {
            return verify::ReleaseStatement::parse(comment).product;
        }
    } catch (const VerifyFailure&) {
        // A signature that cannot be read names no product; the folder is signed anew.
    }
    return std::nullopt;
}

std::optional<CurrentSignature> currentSignatureOf(const fs::path& productFolder)
{
    std::error_code error;
    const fs::path signature = fileOf(productFolder, kSignatureName);
    if (!fs::is_regular_file(signature, error)) {
        return std::nullopt;
    }
    try {
        const verify::minisign::Signature parsed = verify::minisign::Signature::parse(readWholeFile(signature));
        CurrentSignature current{parsed.keyId, std::nullopt};
        if (verify::ReleaseStatement::looksLikeStatement(parsed.trustedComment)) {
            current.statement = verify::ReleaseStatement::parse(parsed.trustedComment);
        }
        return current;
    } catch (const VerifyFailure&) {
        // A signature that cannot be read carries nothing on; the folder is signed anew.
        return std::nullopt;
    }
}

SignedList signProductFolder(const SigningRequest& request, const verify::minisign::SecretKey& key)
{
    const fs::path& folder = request.productFolder;
    verify::ReleaseStatement statement = statementFor(folder, request.product, request.expiresAt);
    request.rollout.writeInto(statement);
    keyFieldsAfter(currentSignatureOf(folder), key.keyId(), request.newKey, displayPath(folder)).writeInto(statement);
    verify::DigestList list;
    verify::ReleaseIndex index;
    verify::ProgramList programs;
    for (const QByteArray& path : regularFilesBelow(folder)) {
        if (path == kListName || path == kSignatureName || path == verify::ReleaseCheck::kIndexPath ||
            path == verify::ProgramList::kPath) {
            continue;
        }
        const fs::path file = fileOf(folder, path);
        list.set(path, fileDigest(file));
        index.setSize(path, static_cast<std::int64_t>(fileSize(file)));
        if (isProgramFile(file) && !isOwnFile(path)) {
            programs.add(path);
        }
    }
    // The marks are a signed file of their own, which sites written before them never fetch.
    const QByteArray programsText = programs.format();
    if (!programs.isEmpty()) {
        list.set(verify::ProgramList::kPath, verify::Sha256::of(programsText));
        index.setSize(verify::ProgramList::kPath, programsText.size());
    }
    for (const verify::ReleasePatch& patch : currentPatches(folder) + request.patches) {
        if (!list.find(patch.target) || !list.find(patch.patchPath)) {
            throw Failure(QStringLiteral("The patch %1 or the file it makes is not in %2")
                              .arg(QFile::decodeName(patch.patchPath), displayPath(folder)));
        }
        index.addPatch(patch.target, patch.base);
    }
    const QByteArray indexText = index.format();
    list.set(verify::ReleaseCheck::kIndexPath, verify::Sha256::of(indexText));
    const QByteArray sums = list.format();
    const QByteArray signature = signatureOf(key, sums, statement);
    checkAsAClient(key, sums, signature, indexText, programs.isEmpty() ? std::nullopt : std::optional(programsText),
                   statement);

    // The index goes first and the signature last: a client that fetches meanwhile finds a list that
    // does not match its signature or an index the list does not name, and refuses; never a mix
    // that passes.
    const fs::path programsFile = fileOf(folder, verify::ProgramList::kPath);
    if (programs.isEmpty()) {
        std::error_code error;
        fs::remove(programsFile, error);
    } else {
        writeFileAtomically(programsFile, programsText, kReadable);
    }
    writeFileAtomically(fileOf(folder, verify::ReleaseCheck::kIndexPath), indexText, kReadable);
    writeFileAtomically(fileOf(folder, kListName), sums, kReadable);
    writeFileAtomically(fileOf(folder, kSignatureName), signature, kReadable);
    return {list.size(), verify::minisign::keyIdText(key.keyId()), statement, programs.paths().size()};
}

SignedList renewSignature(const fs::path& productFolder, std::int64_t expiresAt, const verify::minisign::SecretKey& key,
                          const StatementChange& change)
{
    const QByteArray sums = readWholeFile(fileOf(productFolder, kListName));
    const QByteArray indexText = readWholeFile(fileOf(productFolder, verify::ReleaseCheck::kIndexPath));
    verify::ReleaseStatement statement;
    try {
        verify::ReleaseCheck check = verify::ReleaseCheck::fromFiles(
            key.publicKey().base64(), sums, readWholeFile(fileOf(productFolder, kSignatureName)));
        check.acceptIndex(indexText);
        if (!check.statement()) {
            throw Failure(QStringLiteral("The signature of %1 carries no release statement to renew; sign the folder "
                                         "without --renew")
                              .arg(displayPath(productFolder)));
        }
        for (const QByteArray& path : check.list().paths()) {
            const fs::path file = fileOf(productFolder, path);
            std::error_code error;
            const bool same = fs::is_regular_file(file, error) &&
                              check.signedSize(path).value_or(static_cast<std::int64_t>(fileSize(file))) ==
                                  static_cast<std::int64_t>(fileSize(file)) &&
                              check.list().find(path) == fileDigest(file);
            if (!same) {
                throw Failure(QStringLiteral("%1 has changed since the release was signed; publish it with release or "
                                             "sign the folder without --renew")
                                  .arg(displayPath(file)));
            }
        }
        statement = *check.statement();
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("The current release of %1 cannot be renewed: %2")
                          .arg(displayPath(productFolder), failure.text()));
    }
    const verify::Rollout rollout = rolloutSignedAgain(statement);
    statement.issuedAt = QDateTime::currentSecsSinceEpoch();
    statement.expiresAt = expiresAt;
    rollout.writeInto(statement);
    if (change) {
        change(statement);
    }
    const QByteArray signature = signatureOf(key, sums, statement);
    checkAsAClient(key, sums, signature, indexText, std::nullopt, statement);
    writeFileAtomically(fileOf(productFolder, kSignatureName), signature, kReadable);
    const verify::DigestList renewed = verify::DigestList::parse(sums);
    qsizetype programCount = 0;
    if (renewed.find(verify::ProgramList::kPath)) {
        programCount =
            verify::ProgramList::parse(readWholeFile(fileOf(productFolder, verify::ProgramList::kPath))).paths().size();
    }
    return {renewed.size(), verify::minisign::keyIdText(key.keyId()), statement, programCount};
}

} // namespace au::publish
