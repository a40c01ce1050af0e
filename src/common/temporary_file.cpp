#include "common/temporary_file.h"

#include "platform/folder.h"
#include "platform/path.h"

#include <QRandomGenerator>

#include <cerrno>

namespace au {

TemporaryFile::TemporaryFile(QByteArray path, platform::UniqueFd fd) noexcept
    : m_path(std::move(path))
    , m_fd(std::move(fd))
{
}

TemporaryFile::TemporaryFile(const platform::Folder& folder, QByteArray name, platform::UniqueFd fd) noexcept
    : m_folder(&folder)
    , m_path(std::move(name))
    , m_fd(std::move(fd))
{
}

TemporaryFile::~TemporaryFile()
{
    discard();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_folder(std::exchange(other.m_folder, nullptr))
    , m_path(std::exchange(other.m_path, {}))
    , m_fd(std::move(other.m_fd))
    , m_committed(std::exchange(other.m_committed, false))
{
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        discard();
        m_folder = std::exchange(other.m_folder, nullptr);
        m_path = std::exchange(other.m_path, {});
        m_fd = std::move(other.m_fd);
        m_committed = std::exchange(other.m_committed, false);
    }
    return *this;
}

TemporaryFile TemporaryFile::createBeside(const QByteArray& target, platform::FileMode mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray path = target + ".au-" + QByteArray::number(QRandomGenerator::system()->generate(), 36);
        platform::UniqueFd fd = platform::openPath(
            path, platform::OpenMode::Write | platform::OpenMode::CreateNew | platform::OpenMode::NoFollow, mode);
        if (fd.valid()) {
            return {std::move(path), std::move(fd)};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return {};
}

void TemporaryFile::discard() noexcept
{
    m_fd.reset();
    if (!m_committed && !m_path.isEmpty()) {
        const int saved = errno; // a caller may be about to report the errno of what went wrong
        if (m_folder == nullptr) {
            static_cast<void>(platform::removeFileAtPath(m_path));
        } else {
            try {
                static_cast<void>(m_folder->remove(m_path));
            } catch (const platform::PathFailure&) {
                // The folder no longer leads to it (a link or nothing stands on the way); nothing is removed then.
            }
        }
        errno = saved;
    }
    m_folder = nullptr;
    m_path.clear();
    m_committed = false;
}

} // namespace au
