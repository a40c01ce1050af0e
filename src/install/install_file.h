#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QString>

namespace au {

// A staged file that could not be installed; the file at its destination was left as it was.
class FileInstallFailure : public FileWriteFailure {
public:
    FileInstallFailure(const QString& path, const QString& reason);

    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] const QString& reason() const { return m_reason; }

private:
    QString m_path;
    QString m_reason;
};

// Installs the regular file staged as target; both are native paths that the local path rules have
// already resolved. The target is only ever replaced by a rename, and the new content reaches the disk
// before it, so the target holds its old content or the whole new one, whenever the process dies.
//
// When the staged file has no other name and lies on the target's file system, the staged file itself
// is renamed into place: the staging tree is emptied after the install anyway, so that rename is the
// copy. Otherwise the content goes to a temporary file beside the target first.
//
// The installed file keeps the owner and permission bits of the file it replaces; a new file keeps the
// staged file's bits. Anything that is not a regular file at the target (a symbolic link, a pipe) is
// replaced as it stands and never opened, so nothing is written through it. Throws FileInstallFailure
// when the staged file is not a regular file, when the target lacks its owner's write bit (read-only),
// when a folder stands at the target, or when the file system refuses; the target is then untouched.
void installFile(const QByteArray& staged, const QByteArray& target);

// Lets everyone who may read the regular file at path also run it, and always its owner, so that an
// installed program can be started. A symbolic link is not followed. False when nothing could be done.
bool makeExecutable(const QByteArray& path);

} // namespace au
