#pragma once

#include <QLoggingCategory>

// The FTP conversation: every phase change, command (the password masked) and reply.
Q_DECLARE_LOGGING_CATEGORY(lcFtp)
