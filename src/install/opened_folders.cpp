#include "install/opened_folders.h"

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

} // namespace au
