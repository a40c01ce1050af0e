#pragma once

#include "net/file_source.h"
#include "platform/folder.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

namespace au::net {

class RateLimiter;

// A product folder as the publisher writes it, on a USB stick or a mounted share (file:///media/usb/
// yaodian/): the source of a site without a network. The folder is opened once; every file is read
// beneath it without following a link, so a link on the stick that points elsewhere (into the
// installation, /etc) is refused with E-PATH instead of being read. Paths are the full paths of the
// address ("/media/usb/yaodian/SHA256SUMS"), as the product folder names them on any server.
//
// The same bounds hold as for a server: a file longer than maxBytes is refused, and what it holds is
// verified by the caller like anything a server sends. A file that is not there fails like a server's
// 550 (FtpReplyFailure), so an optional file is optional here too.
class FolderSource final : public FileSource {
public:
    // root: the folder's absolute path, ending in "/". Fails (E-PATH, E-DISK) when it cannot be opened.
    explicit FolderSource(const QByteArray& root, std::shared_ptr<RateLimiter> rateLimiter = {});

    [[nodiscard]] QByteArray fetchSmall(const QByteArray& path, std::int64_t maxBytes) override;
    std::int64_t fetch(const FetchRequest& request, QFile& file, const QString& shownName, const BlockTap& tap = {},
                       const StartTap& starts = {}) override;
    // The file's size, -1 when it is not there.
    [[nodiscard]] std::int64_t announcedSize(const QByteArray& path) override;
    // Fails when path is no folder beneath the source.
    void enterFolder(const QByteArray& path) override;
    // The entered folder's files and folders, for showing only.
    [[nodiscard]] QList<ListEntry> listFolder() override;
    void setWorkObserver(WorkObserver* observer) override { m_observer = observer; }
    [[nodiscard]] WorkObserver* workObserver() const override { return m_observer; }

private:
    // The name beneath the folder of a full path; fails for one outside it.
    [[nodiscard]] QByteArray nameOf(const QByteArray& path) const;
    // Opens the regular file at path; fails like a 550 when it is missing.
    [[nodiscard]] platform::UniqueFd openFile(const QByteArray& path, std::int64_t& size) const;
    using Sink = std::function<void(QByteArrayView block)>;
    void read(const QByteArray& path, std::int64_t offset, std::int64_t maxBytes, std::int64_t expected,
              const Sink& sink, const std::function<void(std::int64_t)>& starts);

    QByteArray m_root;
    platform::Folder m_folder;
    std::shared_ptr<RateLimiter> m_rateLimiter;
    QByteArray m_entered;
    WorkObserver* m_observer = nullptr;
};

} // namespace au::net
