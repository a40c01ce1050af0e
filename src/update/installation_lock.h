#pragma once

#include "common/message.h"

#include <QLockFile>
#include <QString>

namespace au {

// One updater at a time per installation. Two updaters in one folder would install each other's
// half-fetched files and run the same scripts twice, so the second one to start does nothing but say
// so. The lock is a file beside the executable that names its holder; the operating system's view of
// that process decides, so a killed updater never leaves the installation locked.
class InstallationLock {
public:
    // Tries once to take the lock of the installation folder appDir (ending in a separator).
    explicit InstallationLock(const QString& appDir);

    [[nodiscard]] bool held() const { return m_held; }
    // Why the lock could not be taken, naming the other updater where it can be known, and what to do;
    // in the reader's language, its reason code in front.
    [[nodiscard]] const QString& refusal() const { return m_refusal.shown(); }
    // The status line's text for a lock not taken: "another updater is running" only when another live
    // updater holds it; a lock file that cannot be made (permissions, I/O) says so instead.
    [[nodiscard]] QString statusText() const;

    // The lock file's name in the installation folder.
    static constexpr QLatin1String kFileName{".autoupdate.lock"};

private:
    QLockFile m_file;
    bool m_held = false;
    bool m_heldByAnother = false;
    Message m_refusal;
};

} // namespace au
