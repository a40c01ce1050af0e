#pragma once

#include <QString>

namespace au {

// The system's text for an errno value ("No space left on device"), as every reason that a failed
// system call ends in quotes it.
[[nodiscard]] QString errnoText(int error);
// The text of the calling thread's errno as it stands now.
[[nodiscard]] QString errnoText();

} // namespace au
