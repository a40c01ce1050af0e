#pragma once

namespace au::platform {

// The ID of this process.
[[nodiscard]] long currentProcessId();
// Whether a process with that ID runs now (of any user).
[[nodiscard]] bool processExists(long id);

} // namespace au::platform
