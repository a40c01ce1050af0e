// autoupdate-publish: the tool of the people who publish updates. It lays a release out in the
// product folder of the update server, writes the version manifest and version.ini, and signs the
// folder's digest list, so that nobody writes manifests or digests by hand.

#include "command_line.h"
#include "common/error.h"
#include "release.h"
#include "signing.h"
#include "verify/release_statement.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <filesystem>
#include <iostream>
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
    say(QStringLiteral("Release statement: product %1, software version %2, data version %3, signed %4, expires %5 "
                       "(UTC).")
            .arg(QFile::decodeName(list.statement.product))
            .arg(list.statement.softwareVersion)
            .arg(list.statement.dataVersion)
            .arg(QString::fromLatin1(au::verify::expiryText(list.statement.issuedAt)),
                 QString::fromLatin1(au::verify::expiryText(list.statement.expiresAt))));
    say(QStringLiteral("Sites refuse this release a day after it expires; renew it before then with "
                       "autoupdate-publish sign --renew."));
}

std::int64_t expiryOf(const CommandLine& line)
{
    return expiryTime("--expires", line.value("--expires").value_or(kDefaultExpiry),
                      QDateTime::currentSecsSinceEpoch());
}

QByteArray productOf(const CommandLine& line, const fs::path& productFolder)
{
    if (const auto product = line.value("--product")) {
        return au::verify::productPathOf(QByteArray::fromStdString(*product));
    }
    return productNameOf(productFolder);
}

int release(const CommandLine& line)
{
    ReleaseRequest request;
    request.from = line.required("--from");
    request.to = line.required("--to");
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
    if (const auto history = line.value("--history")) {
        request.history = fs::path(*history);
    }
    const std::int64_t expiresAt = expiryOf(line);
    // The key is read first, so that a wrong password stops the release before anything changes.
    const auto key = loadSecretKey(line.required("--key"));
    const ReleaseOutcome outcome = publishRelease(request);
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
    QList<au::verify::ReleasePatch> announced;
    for (const MadePatch& patch : outcome.patches) {
        announced.append({patch.target, patch.base, patch.patch});
    }
    reportSigned(request.to, signProductFolder({request.to, productOf(line, request.to), expiresAt, announced}, key));
    return 0;
}

int sign(const CommandLine& line)
{
    const std::int64_t expiresAt = expiryOf(line);
    if (line.flag("--renew") && line.value("--product")) {
        throw UsageError(
            QStringLiteral("sign --renew keeps the product of the current release; it takes no --product"));
    }
    const auto key = loadSecretKey(line.required("--key"));
    const fs::path productFolder = line.positional.front();
    std::error_code error;
    if (!fs::is_directory(productFolder, error)) {
        throw au::Failure(QStringLiteral("The product folder %1 does not exist").arg(displayPath(productFolder)));
    }
    if (line.flag("--renew")) {
        reportSigned(productFolder, renewSignature(productFolder, expiresAt, key));
        return 0;
    }
    // The client lists log/ at every check and fails without it, also before the first release.
    createFolders(productFolder / "log");
    reportSigned(productFolder, signProductFolder({productFolder, productOf(line, productFolder), expiresAt, {}}, key));
    return 0;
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
        if (line.command == "keygen") {
            return keygen(line);
        }
        if (line.command == "release") {
            return release(line);
        }
        return sign(line);
    } catch (const UsageError& error) {
        std::cerr << "autoupdate-publish: " << error.what() << "\nTry 'autoupdate-publish --help'.\n";
        return 2;
    } catch (const au::Failure& failure) {
        std::cerr << "autoupdate-publish: " << failure.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "autoupdate-publish: " << error.what() << '\n';
        return 1;
    }
}
