#include "update/installation_lock.h"

#include "common/reason_code.h"
#include "update/form/ui_texts.h"
#include "update/update_log.h"

namespace au {

InstallationLock::InstallationLock(const QString& appDir)
    : m_file(appDir + kFileName)
{
    // Never stale by age: an update may rightly run for hours. A holder that no longer runs on this
    // computer makes the lock stale at once.
    m_file.setStaleLockTime(0);
    m_held = m_file.tryLock(0);
    if (m_held) {
        return;
    }
    switch (m_file.error()) {
    case QLockFile::LockFailedError: {
        m_heldByAnother = true;
        qint64 pid = 0;
        QString host;
        QString application;
        const Message holder = m_file.getLockInfo(&pid, &host, &application)
                                   ? AU_TR("lock", " (process %1 on %2)").arg(pid).arg(host)
                                   : Message();
        m_refusal = AU_TR("lock", "Another updater%1 is already updating %2. Wait until it has finished, then "
                                  "start the updater again.")
                        .arg(holder)
                        .arg(appDir);
        break;
    }
    case QLockFile::PermissionError:
        m_refusal = AU_TR("lock", "Cannot create the lock file %1: permission denied. Start the updater as a user "
                                  "who may write to the installation folder.")
                        .arg(m_file.fileName());
        break;
    case QLockFile::NoError:
    case QLockFile::UnknownError:
        m_refusal = AU_TR("lock", "Cannot create the lock file %1. Check that the installation folder is "
                                  "writable and the disk is not full, then start the updater again.")
                        .arg(m_file.fileName());
        break;
    }
    m_refusal = withCode(reason::kLock, m_refusal);
    qCWarning(lcUpdate).noquote() << m_refusal.english();
}

QString InstallationLock::statusText() const
{
    if (m_held) {
        return {};
    }
    return m_heldByAnother ? texts::anotherUpdaterRunning() : texts::lockFileUnusable();
}

} // namespace au
