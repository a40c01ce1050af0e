#pragma once

#include <string>

namespace au::test {

// Fails the test that is running, whichever framework runs it: GoogleTest's test through its own
// failure record, a QtTest function through QTest (which never counts GoogleTest's record), so that a
// helper of the harness that cannot do its part fails the test that called it in either. The caller
// goes on, as after a non-fatal failure. Outside any test the message goes to standard error and the
// program aborts, so that a failure is never lost.
void failRunningTest(const std::string& message, const char* file, int line);

} // namespace au::test

// A failure at the place of the call.
#define AU_FAIL_RUNNING_TEST(message) ::au::test::failRunningTest((message), __FILE__, __LINE__)
