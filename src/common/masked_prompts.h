#pragma once

#include "common/log_file.h"
#include "common/user_prompts.h"

namespace au {

// Prompts that show no known secret (LogFile::addSecret): every text goes masked to the prompts it
// wraps. A reason may repeat what a server said, and a server may repeat the password.
class MaskedPrompts final : public UserPrompts {
public:
    explicit MaskedPrompts(UserPrompts& shown)
        : m_shown(shown)
    {
    }

    bool confirm(const QString& question) override { return m_shown.confirm(LogFile::masked(question)); }
    void message(const QString& text) override { m_shown.message(LogFile::masked(text)); }
    void failure(const QString& text) override { m_shown.failure(LogFile::masked(text)); }

private:
    UserPrompts& m_shown;
};

} // namespace au
