#pragma once

#include <QByteArrayView>

namespace au::platform {

// The system's log (syslog(3)), which systemd's journal reads as well: lines that a service's people
// read with journalctl or in /var/log beside those of every other service, tagged "autoupdate" with the
// process ID.
class SystemLog {
public:
    enum class Priority { Debug, Info, Warning, Error, Critical };

    SystemLog();
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;
    SystemLog(SystemLog&&) = delete;
    SystemLog& operator=(SystemLog&&) = delete;

    // One line, as it stands (it is passed as data, never as a format).
    void write(Priority priority, QByteArrayView line) const;
};

} // namespace au::platform
