#pragma once

#include "file_ops.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <vector>

// The publisher's settings file: one place for what every command of a product needs, so that a
// release, a renewal from a timer and the upload to every server take no options. The format is the
// INI the product's own settings use; lines starting with ";" or "#" are comments; a relative path is
// relative to the file's folder, "~/" is the home folder. Options on the command line override it.
//
//   [product]
//   folder=product                        the local product folder
//   path=/qmxt_autoupdate/yaodian/        the product folder on the servers, as sites set productdir
//   key=release.key                       the secret key
//   public_key=release.pub                the public key, to check the local release and the servers'
//   expires=90d                           how long a signature stays valid
//   rollout_days=7                        over how many days a new release reaches every site
//   history=product.history               the history folder of the patches
//
//   [server primary]                      the update server, then every mirror, in order
//   address=ftp://vendor@ftp.example.com/qmxt_autoupdate/yaodian
//   password_file=~/.ftp-password
//   tls=required                          off, explicit or required
//   tls_ca=ca.pem
//   tls_fingerprint=AB:CD:...
//   passive=1
//
// A server after the first is a mirror: its folder may be another than path, as sites map a mirror's
// folder to their productdir.
namespace au::publish {

struct ServerSettings {
    QString name; // the section's name after "server "
    std::string address;
    std::optional<fs::path> passwordFile;
    std::optional<std::string> tls;
    std::optional<fs::path> tlsCa;
    std::optional<std::string> tlsFingerprint;
    bool passive = false;
    bool mirror = false;
};

struct PublisherSettings {
    fs::path file;
    std::optional<fs::path> folder;
    std::optional<std::string> product;
    std::optional<fs::path> key;
    std::optional<fs::path> publicKey;
    std::optional<std::string> expires;
    std::optional<std::string> rolloutDays;
    std::optional<fs::path> history;
    std::vector<ServerSettings> servers;
};

// The file the tool reads when --settings names none: autoupdate-publish.ini in the current folder.
inline constexpr const char* kDefaultSettingsFile = "autoupdate-publish.ini";

// The settings of file, or of the default file when it exists; nothing without either. Throws Failure
// naming the file, its section and key for anything it does not know or cannot use, so that a typing
// mistake is never a setting silently passed over.
[[nodiscard]] std::optional<PublisherSettings> loadPublisherSettings(const std::optional<fs::path>& file);

} // namespace au::publish
