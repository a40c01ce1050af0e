#pragma once

#include <QString>

namespace au {

// The modal questions and messages of the program. The window answers them with message boxes; the
// command line and the tests answer them without a display.
class UserPrompts {
public:
    virtual ~UserPrompts() = default;

    // A Yes/No confirmation box; true only for Yes.
    virtual bool confirm(const QString& question) = 0;
    // A plain message box with an OK button.
    virtual void message(const QString& text) = 0;
    // What the platform shows for a failure that left a handler unguarded.
    virtual void failure(const QString& text) = 0;
};

} // namespace au
