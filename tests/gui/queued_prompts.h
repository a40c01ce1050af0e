#pragma once

#include "common/user_prompts.h"

#include <QList>
#include <QStringList>

namespace au::test {

// Answers the window's questions from a queue and records everything it was shown, so that a test
// never waits on a modal box. A question with nothing queued is answered No.
class QueuedPrompts final : public UserPrompts {
public:
    bool confirm(const QString& question) override
    {
        questions.append(question);
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void message(const QString& text) override { messages.append(text); }
    void failure(const QString& text) override { failures.append(text); }

    QList<bool> answers;
    QStringList questions;
    QStringList messages;
    QStringList failures;
};

} // namespace au::test
