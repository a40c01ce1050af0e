/*
 * Asks about the terminal behind the standard streams and changes its behaviour for the lifetime
 * of an object. InputEchoOff and TerminalResizeWatch both save the former state in their
 * constructor and put it back in their destructor. A resize signal reaches the program as one
 * flag, shared by all watches, which resized() reads and clears.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <termios.h>

namespace au::platform {

namespace {

// Set by the signal handler, which may do nothing else.
std::atomic<bool> g_resized{false};

extern "C" void noteResize(int /*signal*/)
{
    g_resized.store(true, std::memory_order_relaxed);
}

} // namespace

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool standardInputIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

struct InputEchoOff::Saved {
    termios settings{};
};

// m_saved is filled only once the change has taken effect, so with redirected input or a failed
// call the destructor leaves the terminal alone.
InputEchoOff::InputEchoOff()
{
    auto saved = std::make_unique<Saved>();
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved->settings) != 0) {
        return;
    }
    termios quiet = saved->settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
        m_saved = std::move(saved);
    }
}

InputEchoOff::~InputEchoOff()
{
    if (m_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &m_saved->settings);
    }
}

int standardErrorColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

struct TerminalResizeWatch::Saved {
    struct sigaction previous {};
};

TerminalResizeWatch::TerminalResizeWatch()
    : m_saved(std::make_unique<Saved>())
{
    struct sigaction action {};
    action.sa_handler = noteResize;
    sigemptyset(&action.sa_mask);
    // Interrupted calls go on: a resize must not fail a read or a write of the transfer.
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &m_saved->previous);
    g_resized.store(false, std::memory_order_relaxed);
}

TerminalResizeWatch::~TerminalResizeWatch()
{
    sigaction(SIGWINCH, &m_saved->previous, nullptr);
}

// Several resizes between two calls give a single true, since the exchange reads and clears the
// flag in one step.
bool TerminalResizeWatch::resized()
{
    return g_resized.exchange(false, std::memory_order_relaxed);
}

} // namespace au::platform
