#pragma once

#include "net/ftp_listing.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

class QFile;

namespace au::net {

// Told about every data transfer of a source (listings and fetches), on the source's thread, from inside
// the call that transfers. workBegin comes once, before any data, with the bytes the transfer is expected
// to bring (0 when nobody knows); work after each block with the bytes moved so far in this transfer;
// workEnd once after a workBegin that returned, whether the transfer succeeded or failed. A workBegin that
// throws fails the transfer before it is asked for.
class WorkObserver {
public:
    virtual ~WorkObserver() = default;
    virtual void workBegin(std::int64_t countMax) = 0;
    virtual void work(std::int64_t count) = 0;
    virtual void workEnd() = 0;
};

// One fetch of a file into a local file.
struct FetchRequest {
    QByteArray path; // the file's full path on the server, as the product folder names it
    // More bytes than this fail the fetch with OversizedTransfer: nothing more is read, and the caller
    // keeps nothing of it. -1: no bound.
    std::int64_t maxBytes = -1;
    // The local file's first offset bytes are the file's own: a source that can continue a transfer sends
    // only the rest; one that cannot sends the whole file (the StartTap learns which).
    std::int64_t offset = 0;
    // The whole file's size as the caller trusts it (its signed size), for the progress of the transfer;
    // 0 when it is not known.
    std::int64_t expectedBytes = 0;
};

// Where the files of a release come from: the one interface through which the check, the download,
// repair and resume read a server, so that FTP (net::FtpClient) and other ways of serving the same
// signed files are peers behind it.
//
// Nothing a source delivers is trusted. The caller bounds every fetch by a signed size and verifies what
// arrived before it is used, so a source that sends other bytes only fails that check, and the caller
// moves on to the next source as it would after any other failure.
//
// A source may be sessions-capable: FTP opens several control connections to one server, and runs
// jobs on each of them at once. A source of one connection runs them one after another.
//
// Failures: NetFailure (the source was lost, went silent or cannot be reached), FtpReplyFailure (it
// refused what was asked: it does not have the file or folder), OversizedTransfer (more than maxBytes
// came), LocalFileFailure (the local file could not be written).
class FileSource {
public:
    using BlockTap = std::function<void(QByteArrayView block)>;
    using StartTap = std::function<void(std::int64_t offset)>;
    // One fetch and whatever is done with it, on the thread of the session it runs on; throws to fail.
    using Job = std::function<void(FileSource& session)>;

    struct JobEvents {
        // A job began on a session.
        std::function<void(std::size_t job)> started;
        // A job ended; failure is null when it succeeded. False: no job is started any more.
        std::function<bool(std::size_t job, const std::exception_ptr& failure)> finished;
        // The bytes that all sessions received so far in this run of jobs.
        std::function<void(std::int64_t bytes)> progress;
    };

    FileSource() = default;
    virtual ~FileSource() = default;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    FileSource(FileSource&&) = delete;
    FileSource& operator=(FileSource&&) = delete;

    // A small file whole, into memory (a signed list, its signature, a manifest): never more than
    // maxBytes of it.
    [[nodiscard]] virtual QByteArray fetchSmall(const QByteArray& path, std::int64_t maxBytes) = 0;
    // request.path into file, which the caller created and opened for reading and writing (its name
    // resolved without following links) and keeps; shownName names it in texts. Each block is written
    // as it arrives and then handed to tap; starts learns, before the first block, the offset at which
    // the data begins (request.offset when the source continues the file, 0 when it sends it whole),
    // and the call returns it.
    virtual std::int64_t fetch(const FetchRequest& request, QFile& file, const QString& shownName,
                               const BlockTap& tap = {}, const StartTap& starts = {}) = 0;
    // The size the source announces for path without sending it; -1 when it announces none (it does
    // not have the file, or cannot say).
    [[nodiscard]] virtual std::int64_t announcedSize(const QByteArray& path) = 0;
    // Enters a folder of the server; fails when the source has no such folder.
    virtual void enterFolder(const QByteArray& path) = 0;
    // What the entered folder lists, for showing only: nothing is fetched because a server lists it.
    // Empty for a source that cannot list.
    [[nodiscard]] virtual QList<ListEntry> listFolder() = 0;

    virtual void setWorkObserver(WorkObserver* observer) = 0;
    [[nodiscard]] virtual WorkObserver* workObserver() const = 0;

    // How many jobs the source runs at once; 1 for a source of one connection.
    [[nodiscard]] virtual int sessions() const { return 1; }
    // Runs every job once and returns when each has ended, or when events.finished said to stop and the
    // running ones have; each job gets the session it runs on. The events come on the calling thread.
    // Returns how many sessions ran at least one job. A source of one connection runs them here, one
    // after another, on itself.
    virtual int runJobs(const std::vector<Job>& jobs, const JobEvents& events);
};

} // namespace au::net
