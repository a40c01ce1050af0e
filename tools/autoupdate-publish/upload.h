#pragma once

#include "file_ops.h"
#include "net/ftp_client.h"
#include "upload_destination.h"
#include "upload_plan.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace au::publish {

struct UploadRequest {
    QString name; // how the output names the server: its section in the settings file, or its address
    fs::path productFolder;
    UploadTarget target;
    // A mirror's folder may be another than the release's product, which sites map to their productdir.
    bool mirror = false;
    RemovalRule removal;
    std::optional<fs::path> passwordFile; // standard input without it
    QByteArray password;
    net::FtpTlsOptions tls;
    bool passive = false;
    // As the sites' ftp_timeout: the connect, each reply, a data connection; a transfer slower than a few
    // bytes a second for that long.
    std::chrono::seconds timeout{30};
    // The publisher's public key (a .pub file's text or its base64 line). With it, the local release must
    // verify, and the server's list is believed only when it verifies too.
    std::optional<QByteArray> publicKey;
    bool checkOnly = false; // plan and report, change nothing
};

struct UploadOutcome {
    UploadPlan plan;
    std::int64_t bytesSent = 0;
    // Why the server's list was not believed (every file then counts as different), or empty.
    QString serverListDoubt;
    // The statement the server's signature carried before the upload, when it had one.
    std::optional<verify::ReleaseStatement> serverStatement;
};

// Publishes a signed product folder to the server's product folder, or to a folder of this machine: only
// what differs, every file under its temporary name first and then renamed into place in publishingRank
// order, and the files the release no longer holds removed last as request.removal says. Before it
// connects it refuses, changing nothing on the server, a release signed for another product than the
// address's folder (unless a mirror's) and manifests that name a file the release does not hold; before it
// writes, a server or folder that holds a release of another product. A run that was broken off leaves
// the server on the old release or, once the renames began, on a mix that only ever moves towards the
// new one; running it again finishes it. say() hears one line per step. Needs a QCoreApplication.
UploadOutcome uploadRelease(const UploadRequest& request, const std::function<void(const QString&)>& say);

// The folder above a destination folder that sites' servers are rooted at, when the folder is the
// product's path below it: "/srv/www" for "/srv/www/qmxt/yaodian" and the product "qmxt/yaodian".
[[nodiscard]] std::optional<QByteArray> baseOfFolder(const QByteArray& folder, const QByteArray& product);

// The checks uploadRelease makes before it connects, alone: throws Failure as it would.
void checkUploadable(const UploadRequest& request);

// The account's password: the first line of passwordFile, or of standard input (without echo on a
// terminal) when none is given.
[[nodiscard]] QByteArray readUploadPassword(const std::optional<fs::path>& passwordFile);

// ftp_tls_fingerprint's spelling: 64 hexadecimal digits, colons and case as openssl prints them allowed.
[[nodiscard]] QByteArray normalisedFingerprint(const std::string& text);

} // namespace au::publish
