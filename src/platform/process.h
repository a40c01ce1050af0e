#pragma once

#include "platform/file_types.h"

#include <QByteArray>

namespace au::platform {

// The running program's own file, its real path (links resolved); empty when the system cannot say.
[[nodiscard]] QByteArray executablePath();

// Sets the mask of the bits that files and folders this process creates never get (umask(2)), and
// returns the mask it replaces.
FileMode setCreationMask(FileMode mask);

// The ID of this process.
[[nodiscard]] long currentProcessId();
// Whether a process with that ID runs now (of any user).
[[nodiscard]] bool processExists(long id);

} // namespace au::platform
