#pragma once

#include <QLoggingCategory>

// The update's own decisions that the window does not show, such as a patch given up for the whole file.
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
