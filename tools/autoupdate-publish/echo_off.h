#pragma once

#include "platform/terminal.h"

#include <iostream>

namespace au::publish {

// Turns terminal echo off for as long as it lives, so a typed password or key passphrase does not show;
// the line that the hidden typing did not end is ended when it goes.
class EchoOff {
public:
    EchoOff() = default;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff()
    {
        if (m_echoOff.active()) {
            std::cerr << '\n';
        }
    }

private:
    platform::InputEchoOff m_echoOff;
};

} // namespace au::publish
