#pragma once

#include "platform/folder.h"

#include <QByteArray>

#include <map>
#include <utility>

namespace au {

// Folders opened beneath their roots once each, for a run of operations on many names in few folders:
// an install moves a thousand files between two or three folders, and resolving each name from its
// root opened both of its folders again for every move. A folder stays where it was opened, also when
// its path is renamed meanwhile; nobody but this process's own user can rename the installation's
// folders, since a tree that another user may change is refused when running as root.
class OpenedFolders {
public:
    // The folder that holds name's last part, and that part: root itself for a name of one part,
    // otherwise the folder opened beneath root the first time it is asked for. Throws PathFailure as
    // Folder::folder does (a link on the way, a folder that is missing).
    [[nodiscard]] std::pair<const platform::Folder&, QByteArray> parentOf(const platform::Folder& root,
                                                                          const QByteArray& name);

    // Removes the entry name below root as Folder::remove does: false when nothing stood there, nor its
    // folder; a link on the way is refused with a PathFailure.
    [[nodiscard]] bool remove(const platform::Folder& root, const QByteArray& name);

private:
    std::map<std::pair<const platform::Folder*, QByteArray>, platform::Folder> m_opened;
};

} // namespace au
