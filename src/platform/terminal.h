#pragma once

#include <memory>

namespace au::platform {

// Whether the process's standard error stream is a terminal, where a line that redraws itself is read
// by a person; a file, a pipe or a log is not.
[[nodiscard]] bool standardErrorIsTerminal();

// The width of the terminal of standard error in columns; 0 when it is no terminal or does not say.
[[nodiscard]] int standardErrorColumns();

// While it lives, a change of the terminal's size (SIGWINCH) is noted, to be asked for with resized();
// the handler before it is put back when it goes. One at a time.
class TerminalResizeWatch {
public:
    TerminalResizeWatch();
    ~TerminalResizeWatch();
    TerminalResizeWatch(const TerminalResizeWatch&) = delete;
    TerminalResizeWatch& operator=(const TerminalResizeWatch&) = delete;

    // Whether the size changed since the last call.
    [[nodiscard]] bool resized();

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

} // namespace au::platform
