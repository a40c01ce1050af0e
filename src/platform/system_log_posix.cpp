/*
 * Sends lines to syslog between an openlog and a closelog that act on the whole process, so the
 * end of one SystemLog closes the connection for any other too.
 */
#include "platform/system_log.h"

#include <QByteArray>

#include <syslog.h>

namespace au::platform {

SystemLog::SystemLog()
{
    ::openlog("autoupdate", LOG_PID, LOG_DAEMON);
}

SystemLog::~SystemLog()
{
    ::closelog();
}

void SystemLog::write(Priority priority, QByteArrayView line) const
{
    int level = LOG_INFO;
    switch (priority) {
    case Priority::Debug:
        level = LOG_DEBUG;
        break;
    case Priority::Info:
        level = LOG_INFO;
        break;
    case Priority::Warning:
        level = LOG_WARNING;
        break;
    case Priority::Error:
        level = LOG_ERR;
        break;
    case Priority::Critical:
        level = LOG_CRIT;
        break;
    }
    // The view need not end in a zero byte, which %s relies on; one inside the line cuts it short
    // there.
    const QByteArray text = line.toByteArray();
    ::syslog(level, "%s", text.constData());
}

} // namespace au::platform
