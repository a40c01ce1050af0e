/*
 * Answers the calls of a file source from a local directory, so that callers meet the same failure
 * types as with an FTP server. Both fetches run through read(), which opens the file by way of
 * openFile() and nameOf() and hands it on block by block to a sink that either fills memory or
 * writes a local file. The rate limiter and the work observer are both optional and act inside
 * that one loop. listFolder() shows what the last successful enterFolder() chose, or the root
 * before any.
 */
#include "net/folder_source.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "net/local_file_writer.h"
#include "net/rate_limiter.h"
#include "platform/unique_fd.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QTimeZone>

#include <algorithm>
#include <thread>

namespace au::net {

namespace {

constexpr std::int64_t kBlockSize = 1024 * 1024;

[[noreturn]] void refuseMissing(const QByteArray& path)
{
    throw FtpReplyFailure(550, reason::kFtpRefused,
                          AU_TR("folder", "The update folder has no file %1.").arg(decodeGbk(path)));
}

} // namespace

// m_root always ends in a slash, so the prefix test in nameOf() cannot take "/media/usb2/x" for a
// path beneath "/media/usb". m_folder is opened from m_root and therefore has to stay declared
// after it. The root "/" chops to nothing, hence the fallback.
FolderSource::FolderSource(const QByteArray& root, std::shared_ptr<RateLimiter> rateLimiter)
    : m_root(root.endsWith('/') ? root : root + '/')
    , m_folder(platform::Folder::open(m_root.chopped(1).isEmpty() ? QByteArray("/") : m_root.chopped(1)))
    , m_rateLimiter(std::move(rateLimiter))
{
}

QByteArray FolderSource::nameOf(const QByteArray& path) const
{
    // With the root "/media/usb/", "/media/usb/a/b" gives "a/b". A path with another beginning
    // becomes an empty name and goes through the same check.
    const QByteArray name = path.startsWith(m_root) ? path.mid(m_root.size()) : QByteArray();
    if (!platform::Folder::isBeneath(name)) {
        throw Failure(reason::kPath, AU_TR("folder", "The path %1 does not lie beneath the update folder %2.")
                                         .arg(decodeGbk(path), decodeGbk(m_root)));
    }
    return name;
}

platform::UniqueFd FolderSource::openFile(const QByteArray& path, std::int64_t& size) const
{
    const QByteArray name = nameOf(path);
    const platform::EntryInfo info = m_folder.entry(name);
    if (!info.exists()) {
        refuseMissing(path);
    }
    if (info.kind != platform::EntryInfo::Kind::File) {
        throw platform::PathFailure(
            m_folder.textOf(name),
            info.kind == platform::EntryInfo::Kind::Link
                ? AU_TR("folder", "it is a link; the update folder's files are read only where they stand.")
                : AU_TR("folder", "it is not a regular file."));
    }
    platform::UniqueFd fd = m_folder.openFile(name, platform::OpenMode::Read | platform::OpenMode::NoFollow);
    // The name may have come to stand for something else since entry() looked at it, so the kind
    // and the size are taken from the descriptor that will be read.
    const platform::EntryInfo opened = platform::infoOf(fd.get());
    if (opened.kind != platform::EntryInfo::Kind::File) {
        throw platform::PathFailure(m_folder.textOf(name), AU_TR("folder", "it is not a regular file."));
    }
    size = opened.size;
    return fd;
}

void FolderSource::read(const QByteArray& path, std::int64_t offset, std::int64_t maxBytes, std::int64_t expected,
                        const Sink& sink, const std::function<void(std::int64_t)>& starts)
{
    std::int64_t size = 0;
    const platform::UniqueFd fd = openFile(path, size);
    // A negative maxBytes means no bound. The test comes before starts, so a refused file never
    // reaches fetch()'s keepFirst().
    if (maxBytes >= 0 && size > maxBytes) {
        throw OversizedTransfer(reason::kFtpFetch,
                                AU_TR("folder", "The update folder's %1 holds more than the %2 bytes allowed; "
                                                "nothing of it was read.")
                                    .arg(decodeGbk(path))
                                    .arg(maxBytes));
    }
    // A part longer than the file is no part of it.
    const std::int64_t start = offset > 0 && offset <= size ? offset : 0;
    // Of a file of 1000 bytes, offset 400 continues at 400, 1000 continues at the end and brings
    // no block, and 1001 starts again at 0. The receiver must learn this before the first block.
    if (starts) {
        starts(start);
    }
    if (m_observer != nullptr) {
        m_observer->workBegin(std::max<std::int64_t>(expected - start, 0));
    }
    // Made after workBegin, so that each exit from here on, a throw included, is matched by
    // workEnd, while the refusals above report neither.
    const auto end = qScopeGuard([this] {
        if (m_observer != nullptr) {
            m_observer->workEnd();
        }
    });
    QByteArray block(static_cast<qsizetype>(kBlockSize), Qt::Uninitialized);
    std::int64_t at = start;
    for (;;) {
        std::int64_t want = kBlockSize;
        if (m_rateLimiter) {
            // A grant of nothing must not reach readAt: a read of zero bytes would look like the
            // end of the file.
            while ((want = m_rateLimiter->take(kBlockSize)) <= 0) {
                std::this_thread::sleep_for(m_rateLimiter->delay(kBlockSize));
            }
        }
        const std::int64_t count = platform::readAt(fd.get(), block.data(), want, at);
        if (count < 0) {
            throw NetFailure(reason::kDisk, AU_TR("folder", "Cannot read %1 from the update folder: %2")
                                                .arg(decodeGbk(path), platform::errnoText()));
        }
        // Comes before the end test, so the last, empty read returns its whole grant. With 1048576
        // granted and 300000 bytes left, 748576 go back.
        if (m_rateLimiter && count < want) {
            m_rateLimiter->giveBack(want - count);
        }
        if (count == 0) {
            break;
        }
        // A file that grows while it is read is bounded as one that came too long from a server.
        if (maxBytes >= 0 && at + count > maxBytes) {
            throw OversizedTransfer(reason::kFtpFetch,
                                    AU_TR("folder", "The update folder's %1 holds more than the %2 bytes allowed; "
                                                    "nothing of it was read.")
                                        .arg(decodeGbk(path))
                                        .arg(maxBytes));
        }
        // The view points into block, which the next round overwrites, so the sink must use or
        // copy the bytes before it returns. The position counts from the file's start, so a part
        // kept from earlier counts towards maxBytes too.
        sink(QByteArrayView(block.constData(), count));
        at += count;
        if (m_observer != nullptr) {
            m_observer->work(at - start);
        }
    }
}

QByteArray FolderSource::fetchSmall(const QByteArray& path, std::int64_t maxBytes)
{
    QByteArray content;
    read(path, 0, maxBytes, 0, [&content](QByteArrayView block) { content.append(block); }, {});
    return content;
}

std::int64_t FolderSource::fetch(const FetchRequest& request, QFile& file, const QString& shownName,
                                 const BlockTap& tap, const StartTap& starts)
{
    LocalFileWriter target(file, shownName);
    std::int64_t begun = 0;
    read(
        request.path, request.offset, request.maxBytes, request.expectedBytes,
        [&](QByteArrayView block) {
            // Written first, so that tap sees no block whose write threw.
            target.write(block);
            if (tap) {
                tap(block);
            }
        },
        [&](std::int64_t start) {
            begun = start;
            target.keepFirst(start);
            if (starts) {
                starts(start);
            }
        });
    return begun;
}

std::int64_t FolderSource::announcedSize(const QByteArray& path)
{
    const platform::EntryInfo info = m_folder.entry(nameOf(path));
    // A folder or a link gives -1 as well; a path outside the root throws in nameOf().
    return info.kind == platform::EntryInfo::Kind::File ? info.size : -1;
}

void FolderSource::enterFolder(const QByteArray& path)
{
    const QByteArray folder = path.endsWith('/') ? path : path + '/';
    // The root is compared with its slash on, since nameOf() has no name for it. "/media/usb/sub"
    // and "/media/usb/sub/" both give "sub".
    const QByteArray name = folder == m_root ? QByteArray() : nameOf(folder.chopped(1));
    if (!name.isEmpty() && m_folder.entry(name).kind != platform::EntryInfo::Kind::Folder) {
        throw FtpReplyFailure(550, reason::kFtpRefused,
                              AU_TR("folder", "The update folder has no folder %1.").arg(decodeGbk(path)));
    }
    // Set last, so a refused call leaves the folder entered before in place.
    m_entered = name;
}

QList<ListEntry> FolderSource::listFolder()
{
    QList<ListEntry> listed;
    for (const platform::FolderEntry& entry : m_folder.entries(m_entered)) {
        // entry() takes names relative to the root, while the list shows the bare name.
        const QByteArray name = m_entered.isEmpty() ? entry.name : m_entered + '/' + entry.name;
        const platform::EntryInfo info = m_folder.entry(name);
        ListEntry shown;
        shown.name = entry.name;
        shown.size = info.size;
        shown.modified = QDateTime::fromSecsSinceEpoch(info.modified, QTimeZone::utc());
        // Whatever is not a folder is listed as a file, links included, though openFile() refuses
        // those.
        shown.kind = info.kind == platform::EntryInfo::Kind::Folder ? EntryKind::Folder : EntryKind::File;
        listed.append(shown);
    }
    return listed;
}

} // namespace au::net
