/*
 * Declares the upload destination that speaks FTP, whose methods share the one client connected at
 * construction.
 */
#pragma once

#include "net/ftp_client.h"
#include "upload_destination.h"

#include <QTemporaryDir>

#include <chrono>

namespace au::publish {

// The product folder of an FTP server, in one logged-in session.
class FtpDestination final : public UploadDestination {
public:
    // All that the constructor needs to connect and log in; only the product folder is kept from
    // it.
    struct Session {
        UploadTarget target;
        QByteArray password;
        net::FtpTlsOptions tls;
        bool passive = false;
        std::chrono::seconds timeout{30};
    };

    // Connects and logs in. Needs a QCoreApplication.
    explicit FtpDestination(const Session& session);

    [[nodiscard]] bool enter(bool create) override;
    void walk(ServerView& view) override;
    [[nodiscard]] std::optional<QByteArray> fetch(const QByteArray& path, std::int64_t cap) override;
    void makeFolder(const QByteArray& path) override;
    void put(const fs::path& local, const QByteArray& temporary) override;
    void rename(const QByteArray& temporary, const QByteArray& path, int rank) override;
    [[nodiscard]] std::optional<QString> remove(const QByteArray& path) override;
    void finish() override;

private:
    net::FtpClient m_ftp;
    // Joined to relative paths with no separator between, so it has to end in "/".
    QByteArray m_productDir;
    // Receives fetched files; QTemporaryDir deletes it when this object goes.
    QTemporaryDir m_scratch;
};

} // namespace au::publish
