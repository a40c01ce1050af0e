#pragma once

#include "command_line.h"
#include "file_ops.h"
#include "publisher_settings.h"
#include "signing/secret_key.h"
#include "upload.h"
#include "verify/rollout.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace au::publish {

// One command as given: its command line and the publisher's settings file, the options overriding
// the file. Each value a command needs comes from here, and a value neither gives is a usage error that
// names the option and the setting.
class PublishContext {
public:
    explicit PublishContext(CommandLine line);

    [[nodiscard]] const CommandLine& line() const { return m_line; }
    [[nodiscard]] const std::optional<PublisherSettings>& settings() const { return m_settings; }

    // The product folder: the positional argument, or the option (--to), or folder= of the settings.
    [[nodiscard]] fs::path productFolder(const std::optional<std::string>& given) const;
    [[nodiscard]] fs::path keyFile() const;
    [[nodiscard]] std::int64_t expiresAt() const;
    [[nodiscard]] std::optional<fs::path> history() const;
    // The rollout of a new release: --rollout-days (or, fromSettings, rollout_days= of the settings) and
    // --critical; nothing when none of them says anything.
    [[nodiscard]] std::optional<verify::Rollout> rollout(bool fromSettings) const;
    // The public key's text, from --public-key or public_key= of the settings.
    [[nodiscard]] std::optional<QByteArray> publicKey() const;

    // The product a release of folder is signed for: --product, else path= of the settings, else the
    // product of the folder's current release. The settings naming another product than the folder's
    // release is refused; a first release without either is a usage error saying what --product is.
    [[nodiscard]] QByteArray product(const fs::path& folder, const std::function<void(const QString&)>& say) const;

    // The servers an upload goes to: the address given, or every server of the settings file.
    [[nodiscard]] std::vector<UploadRequest> uploadRequests(const fs::path& folder,
                                                            const std::optional<std::string>& address) const;

private:
    [[nodiscard]] UploadRequest requestFor(const ServerSettings& server, const fs::path& folder) const;

    CommandLine m_line;
    std::optional<PublisherSettings> m_settings;
};

// Uploads to each server in turn, printing each one's plan and outcome; a server that fails does not stop
// the others. Every request is checked locally before any server is touched. The exit status: 1 when
// any failed, else 100 for a check that found differences, else 0. Needs no QCoreApplication.
int runUploads(std::vector<UploadRequest> requests);

} // namespace au::publish
