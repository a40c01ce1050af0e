#pragma once

#include "platform/file_types.h"
#include "platform/unique_fd.h"

#include <QByteArray>

namespace au {

namespace platform {
class Folder;
}

// A file that belongs to nobody until it is committed: one written beside its final name and renamed
// over it, or a result that is complete only when its writer says so. Whatever ends its life before
// commit() (a failure, an exception, a return) removes it again, so no half-written file is left
// where a later run could take it for a finished one.
class TemporaryFile {
public:
    TemporaryFile() noexcept = default;
    // Takes the file at path (the file system's own bytes) and its open descriptor.
    TemporaryFile(QByteArray path, platform::UniqueFd fd) noexcept;
    // Takes the file at name below folder, which must outlive it; it is removed through folder, so
    // never through a link that replaced a folder on the way.
    TemporaryFile(const platform::Folder& folder, QByteArray name, platform::UniqueFd fd) noexcept;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;

    // A new file beside target, named target + ".au-" and a random suffix, created exclusively and never
    // through a link, with mode (before the umask). Holds no file when that fails; errno then says why.
    [[nodiscard]] static TemporaryFile createBeside(const QByteArray& target, platform::FileMode mode);

    [[nodiscard]] bool valid() const noexcept { return m_fd.valid(); }
    // The file's path, or its name below the folder it was given with.
    [[nodiscard]] const QByteArray& path() const noexcept { return m_path; }
    [[nodiscard]] int fd() const noexcept { return m_fd.get(); }
    // Closes the descriptor while the file stays; see UniqueFd::close().
    [[nodiscard]] int close() noexcept { return m_fd.close(); }
    // The file is finished (or lives under its final name now) and stays.
    void commit() noexcept { m_committed = true; }
    // Closes and removes the file unless it was committed; what the destructor does, done early.
    void discard() noexcept;

private:
    const platform::Folder* m_folder = nullptr;
    QByteArray m_path;
    platform::UniqueFd m_fd;
    bool m_committed = false;
};

} // namespace au
