#pragma once

#include "common/user_prompts.h"
#include "harness/test_failure.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace au::test {

// The user at the window, for every test: answers the questions from a queue and records everything
// shown, so that a test never waits on a modal box. A question with nothing queued is answered No.
class QueuedPrompts final : public UserPrompts {
public:
    bool confirm(const QString& question) override
    {
        questions.append(question);
        if (answers.isEmpty()) {
            if (strict) {
                AU_FAIL_RUNNING_TEST("unexpected question " + question.toStdString());
            }
            return false;
        }
        return answers.takeFirst();
    }
    void message(const QString& text) override { messages.append(text); }
    void failure(const QString& text) override
    {
        failures.append(text);
        if (strict) {
            AU_FAIL_RUNNING_TEST("unexpected failure " + text.toStdString());
        }
    }

    QList<bool> answers; // the next confirmations
    QStringList questions;
    QStringList messages;
    QStringList failures;
    // For a test where no question or failure box may appear: an unanswered question or any failure box
    // fails the test where it happens.
    bool strict = false;
};

} // namespace au::test
