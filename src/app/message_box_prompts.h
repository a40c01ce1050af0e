#pragma once

#include "common/user_prompts.h"

class QWidget;

namespace au {

// The program's questions and messages as modal message boxes over the main window.
class MessageBoxPrompts final : public UserPrompts {
public:
    explicit MessageBoxPrompts(QWidget* owner)
        : m_owner(owner)
    {
    }

    bool confirm(const QString& question) override;
    void message(const QString& text) override;
    void failure(const QString& text) override;

private:
    QWidget* m_owner;
};

} // namespace au
