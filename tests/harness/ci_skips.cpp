#include "harness/ci_skips.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace au::test {

namespace {

// Turns a skipped test into a failed one at its end. It runs before the printer at a test's end (gtest
// calls the listeners of an end in reverse order), so the printer and ctest see the failure.
class SkipFails final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (test.result() != nullptr && test.result()->Skipped()) {
            ADD_FAILURE() << "skipped under CI=true: " << test.test_suite_name() << '.' << test.name()
                          << " did not run what it stands for on this machine (the reason is above)";
        }
    }
};

} // namespace

bool runningUnderCi()
{
    const QByteArray value = qgetenv("CI").trimmed().toLower();
    return value == "true" || value == "1" || value == "yes";
}

void failSkipsUnderCi()
{
    if (runningUnderCi()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFails);
    }
}

} // namespace au::test
