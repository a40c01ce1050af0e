#pragma once

#include "platform/file_descriptor.h"
#include "platform/folder.h"

#include <QByteArray>

#include <utility>

namespace au {

using platform::FileDescriptor;

// A temporary file beside an installed file, a name below folder. Until it has been renamed into place
// it belongs to nobody, so it is removed again whatever ends the install of that file.
class PendingFile {
public:
    PendingFile(const platform::Folder& folder, QByteArray name, FileDescriptor fd) noexcept
        : m_folder(&folder)
        , m_name(std::move(name))
        , m_fd(std::move(fd))
    {
    }
    ~PendingFile()
    {
        m_fd.reset();
        if (!m_committed) {
            try {
                static_cast<void>(m_folder->remove(m_name));
            } catch (const platform::PathFailure&) {
            }
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    [[nodiscard]] const QByteArray& name() const noexcept { return m_name; }
    [[nodiscard]] int fd() const noexcept { return m_fd.get(); }
    // The file now lives under its final name and must stay.
    void commit() noexcept { m_committed = true; }

private:
    const platform::Folder* m_folder;
    QByteArray m_name;
    FileDescriptor m_fd;
    bool m_committed = false;
};

} // namespace au
