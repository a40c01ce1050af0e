#pragma once

#include "platform/folder.h"
#include "upload_destination.h"

#include <optional>
#include <set>

namespace au::publish {

// A product folder on this machine: a web server's document root, a folder that a sync tool mirrors to
// an object store, a USB stick. Everything below it is resolved beneath the folder without following
// a link, and every file and folder is on the disk before the rename that publishes it, since a web
// server may serve a name the moment it appears.
class FolderDestination final : public UploadDestination {
public:
    // productFolder: the absolute path of the product folder. base: the folder above it that must exist
    // already (the document root, the stick's mount point); the folders between them are created.
    FolderDestination(QByteArray productFolder, QByteArray base);

    [[nodiscard]] bool enter(bool create) override;
    void walk(ServerView& view) override;
    [[nodiscard]] std::optional<QByteArray> fetch(const QByteArray& path, std::int64_t cap) override;
    // Refuses a link or a special file at any name the upload writes or goes through.
    void checkPlan(const UploadPlan& plan) override;
    void makeFolder(const QByteArray& path) override;
    void put(const fs::path& local, const QByteArray& temporary) override;
    void beforeRenames() override;
    void rename(const QByteArray& temporary, const QByteArray& path, int rank) override;
    [[nodiscard]] std::optional<QString> remove(const QByteArray& path) override;
    void finish() override;

private:
    [[nodiscard]] const platform::Folder& folder() const;
    void refuseStrangeEntry(const QByteArray& path) const;
    // Flushes the folders whose entries changed since they were last flushed.
    void syncChanged();

    QByteArray m_productFolder;
    QByteArray m_base;
    std::optional<platform::Folder> m_folder;
    std::set<QByteArray> m_links;   // links and special files the walk met, left alone
    std::set<QByteArray> m_changed; // folders ("" the product folder) with entries not yet flushed
    int m_rank = -1;
};

} // namespace au::publish
