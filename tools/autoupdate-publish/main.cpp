// autoupdate-publish: the tool of the people who publish updates. It lays a release out in the
// product folder of the update server, writes the version manifest and version.ini, and signs the
// folder's digest list, so that nobody writes manifests or digests by hand.

#include "command_line.h"
#include "common/error.h"
#include "common/integer_text.h"
#include "release.h"
#include "signing.h"
#include "upload.h"
#include "verify/release_statement.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <cstdint>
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

// The connection settings of upload, and of release --upload.
UploadRequest uploadRequestOf(const CommandLine& line, const fs::path& productFolder, const std::string& address)
{
    UploadRequest request;
    request.productFolder = productFolder;
    request.target = parseUploadUrl(address);
    const std::string tls = line.value("--tls").value_or("off");
    if (tls == "explicit" || tls == "required") {
        request.tls.mode =
            tls == "explicit" ? au::net::FtpTlsOptions::Mode::Explicit : au::net::FtpTlsOptions::Mode::Required;
    } else if (tls != "off") {
        throw UsageError(QStringLiteral("--tls must be off, explicit or required, not \"%1\"")
                             .arg(text(QByteArray::fromStdString(tls))));
    }
    if (const auto ca = line.value("--tls-ca")) {
        request.tls.caFile = displayPath(fs::path(*ca));
    }
    if (const auto fingerprint = line.value("--tls-fingerprint")) {
        request.tls.fingerprint = normalisedFingerprint(*fingerprint);
    }
    if ((line.value("--tls-ca") || line.value("--tls-fingerprint")) &&
        request.tls.mode == au::net::FtpTlsOptions::Mode::Off) {
        throw UsageError(QStringLiteral("--tls-ca and --tls-fingerprint need --tls explicit or required"));
    }
    request.passive = line.flag("--passive");
    if (const auto timeout = line.value("--timeout")) {
        const std::optional<std::int32_t> seconds = au::strictInteger(QByteArray::fromStdString(*timeout));
        if (!seconds || *seconds < 1 || *seconds > 3600) {
            throw UsageError(QStringLiteral("--timeout must be a number of seconds from 1 to 3600, not \"%1\"")
                                 .arg(text(QByteArray::fromStdString(*timeout))));
        }
        request.timeout = std::chrono::seconds(*seconds);
    }
    if (const auto key = line.value("--public-key")) {
        request.publicKey = readWholeFile(fs::path(*key));
    }
    return request;
}

// The upload runs the FTP client, which waits for the server through Qt's event dispatcher.
int runUpload(UploadRequest request, const CommandLine& line)
{
    std::optional<fs::path> passwordFile;
    if (const auto file = line.value("--password-file")) {
        passwordFile = fs::path(*file);
    }
    request.password = readUploadPassword(passwordFile);
    int argc = 1;
    char name[] = "autoupdate-publish";
    char* argv[] = {name, nullptr};
    const QCoreApplication application(argc, argv);
    // The conversation's transcript is the client's log; here the steps printed below tell what happened,
    // and a failure carries the server's reply.
    QLoggingCategory::setFilterRules(QStringLiteral("autoupdate.ftp.debug=false\nautoupdate.ftp.info=false"));
    const auto say = [](const QString& step) { std::cout << step.toLocal8Bit().constData() << std::endl; };
    const UploadOutcome outcome = uploadRelease(request, say);
    const UploadPlan& plan = outcome.plan;
    if (request.checkOnly) {
        for (const QByteArray& folder : plan.folders) {
            say(QStringLiteral("folder\t%1").arg(text(folder)));
        }
        for (const QByteArray& path : plan.sends) {
            say(QStringLiteral("send\t%1").arg(text(path)));
        }
        for (const QByteArray& path : plan.removals) {
            say(QStringLiteral("remove\t%1").arg(text(path)));
        }
    }
    if (plan.empty()) {
        say(QStringLiteral("The server holds this release already; nothing was sent."));
        return 0;
    }
    if (request.checkOnly) {
        say(QStringLiteral("%1 file(s) to send, %2 to remove.").arg(plan.sends.size()).arg(plan.removals.size()));
        return 100;
    }
    say(QStringLiteral("Published: %1 file(s), %2 bytes, sent; %3 file(s) removed.")
            .arg(plan.sends.size())
            .arg(outcome.bytesSent)
            .arg(plan.removals.size()));
    return 0;
}

int upload(const CommandLine& line)
{
    UploadRequest request = uploadRequestOf(line, line.positional.at(0), line.positional.at(1));
    request.checkOnly = line.flag("--check");
    std::error_code error;
    if (!fs::is_directory(request.productFolder, error)) {
        throw au::Failure(
            QStringLiteral("The product folder %1 does not exist").arg(displayPath(request.productFolder)));
    }
    return runUpload(std::move(request), line);
}

int release(const CommandLine& line)
{
    // A wrong address or option stops the release before anything changes.
    std::optional<UploadRequest> uploadTo;
    if (const auto address = line.value("--upload")) {
        uploadTo = uploadRequestOf(line, line.required("--to"), *address);
    }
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
    if (uploadTo) {
        return runUpload(std::move(*uploadTo), line);
    }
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
        if (line.command == "upload") {
            return upload(line);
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
