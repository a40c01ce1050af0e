#include "install/opened_folders.h"

#include <cerrno>

namespace au {

std::pair<const platform::Folder&, QByteArray> OpenedFolders::parentOf(const platform::Folder& root,
                                                                       const QByteArray& name)
{
    const qsizetype slash = name.lastIndexOf('/');
    if (slash < 0) {
        return {root, name};
    }
    const QByteArray folder = name.left(slash);
    auto found = m_opened.find({&root, folder});
    if (found == m_opened.end()) {
        found = m_opened.emplace(std::make_pair(&root, folder), root.folder(folder)).first;
    }
    return {found->second, name.mid(slash + 1)};
}

bool OpenedFolders::remove(const platform::Folder& root, const QByteArray& name)
{
    try {
        const auto [folder, last] = parentOf(root, name);
        return folder.remove(last);
    } catch (const platform::PathFailure& failure) {
        if (failure.error() == ENOENT) {
            return false;
        }
        throw;
    }
}

} // namespace au
