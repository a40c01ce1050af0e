/*
 * Hands a harness failure to the framework whose test is running, asking GoogleTest first and
 * QtTest second, and returns to the caller after recording it.
 */
#include "harness/test_failure.h"

#include <QtTest/qtestcase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace au::test {

void failRunningTest(const std::string& message, const char* file, int line)
{
    // This is null outside a GoogleTest test, also in a program that runs QtTest functions only.
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
        GTEST_MESSAGE_AT_(file, line, message.c_str(), ::testing::TestPartResult::kNonFatalFailure);
        return;
    }
    if (QTest::currentTestFunction() != nullptr) {
        QTest::qFail(message.c_str(), file, line);
        return;
    }
    std::fprintf(stderr, "%s:%d: failure outside any test: %s\n", file, line, message.c_str());
    std::abort();
}

} // namespace au::test
