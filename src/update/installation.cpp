/*
 * Opens the installation folder once and stores either the handle or the failure's message, so a
 * failed open surfaces in folder(), while path() needs no handle.
 */
#include "update/installation.h"

#include "settings/local_path.h"

#include <QFile>

namespace au {

Installation::Installation(const QString& appDir)
    : m_appDir(folderWithSeparator(appDir))
{
    try {
        QByteArray root = QFile::encodeName(resolveLocalPath(m_appDir));
        // A resolved "/opt/app/" is opened as "/opt/app"; the size test keeps a bare "/" from
        // becoming empty.
        while (root.size() > 1 && root.endsWith('/')) {
            root.chop(1);
        }
        m_folder.emplace(platform::Folder::open(root));
    } catch (const platform::PathFailure& failure) {
        m_failure = failure.message();
    }
}

const platform::Folder& Installation::folder() const
{
    if (!m_folder) {
        throw platform::PathFailure(m_appDir, m_failure);
    }
    return *m_folder;
}

QString Installation::path(const QString& relative) const
{
    return resolveLocalPath(m_appDir + relative);
}

} // namespace au
