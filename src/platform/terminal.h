#pragma once

#include <memory>

namespace au::platform {

// Whether the process's standard error stream is a terminal, where a line that redraws itself is read
// by a person; a file, a pipe or a log is not.
[[nodiscard]] bool standardErrorIsTerminal();
// Whether standard input is a terminal, where a person types (and is asked first).
[[nodiscard]] bool standardInputIsTerminal();

// The width of the terminal of standard error in columns; 0 when it is no terminal or does not say.
[[nodiscard]] int standardErrorColumns();

// While it lives, a change of the terminal's size (SIGWINCH) is noted, to be asked for with resized();
// the handler before it is put back when it goes. One at a time.
// While it lives, what is typed on the terminal of standard input does not show (a password, a key's
// passphrase); its echo is back when it goes. Does nothing when standard input is no terminal.
class InputEchoOff {
public:
    InputEchoOff();
    ~InputEchoOff();
    InputEchoOff(const InputEchoOff&) = delete;
    InputEchoOff& operator=(const InputEchoOff&) = delete;

    // Whether the echo was turned off (and is turned on again by the destructor).
    [[nodiscard]] bool active() const { return m_saved != nullptr; }

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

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
