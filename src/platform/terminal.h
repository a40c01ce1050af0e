#pragma once

namespace au::platform {

// Whether the process's standard error stream is a terminal, where a line that redraws itself is read
// by a person; a file, a pipe or a log is not.
[[nodiscard]] bool standardErrorIsTerminal();

} // namespace au::platform
