#pragma once

#include <unistd.h>

#include <iostream>
#include <termios.h>

namespace au::publish {

// Turns terminal echo off for as long as it lives, so a typed password or key passphrase does not show.
class EchoOff {
public:
    EchoOff()
    {
        if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff()
    {
        if (m_active) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
            std::cerr << '\n';
        }
    }

private:
    termios m_saved{};
    bool m_active = false;
};

} // namespace au::publish
