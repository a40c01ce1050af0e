#pragma once

#include "file_ops.h"
#include "upload_plan.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace au::publish {

// Where an upload writes: an FTP server's product folder, or a folder of this machine (a web server's
// document root, a folder a sync tool mirrors, a USB stick). The upload decides what goes where and in
// which order; a destination only carries out each step, so that both keep one order and one resume.
// Paths are below the product folder, "/" separated.
class UploadDestination {
public:
    UploadDestination() = default;
    UploadDestination(const UploadDestination&) = delete;
    UploadDestination& operator=(const UploadDestination&) = delete;
    UploadDestination(UploadDestination&&) = delete;
    UploadDestination& operator=(UploadDestination&&) = delete;
    virtual ~UploadDestination() = default;

    // Goes to the product folder, creating it when create says so (a first upload); false when it is
    // missing and create is not set (a check changes nothing, and sees an empty server).
    [[nodiscard]] virtual bool enter(bool create) = 0;
    // Every file and folder below the product folder, as the destination lists them.
    virtual void walk(ServerView& view) = 0;
    // The content of a small file, or nothing when it cannot be had or is larger than cap.
    [[nodiscard]] virtual std::optional<QByteArray> fetch(const QByteArray& path, std::int64_t cap) = 0;
    // What must hold before anything is written: a destination refuses here, changing nothing, what it
    // could not write safely.
    virtual void checkPlan(const UploadPlan& plan) { static_cast<void>(plan); }
    virtual void makeFolder(const QByteArray& path) = 0;
    // Writes the local file under the name temporary.
    virtual void put(const fs::path& local, const QByteArray& temporary) = 0;
    // Called once every file is up under its temporary name, before the first rename.
    virtual void beforeRenames() {}
    // Puts temporary in place as path; rank is the path's publishingRank, rising from call to call.
    virtual void rename(const QByteArray& temporary, const QByteArray& path, int rank) = 0;
    // Removes the file; the destination's reason when it refused this one file (a missing one among
    // them), a throw when the destination itself failed.
    [[nodiscard]] virtual std::optional<QString> remove(const QByteArray& path) = 0;
    // Ends the upload; what was done stays done, and a failure here fails the upload.
    virtual void finish() = 0;
};

} // namespace au::publish
