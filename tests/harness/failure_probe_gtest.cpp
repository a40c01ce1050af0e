// A GoogleTest program whose tests each make one helper of the harness fail; harness_test runs them
// one at a time and expects each but the control to fail. It is no test of its own.
#include "harness/queued_prompts.h"
#include "harness/test_paths.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(FailureProbe, control)
{
    QTemporaryDir dir;
    au::test::writeFile(dir.filePath(QStringLiteral("f")), "x");
    EXPECT_EQ(au::test::readFile(dir.filePath(QStringLiteral("f"))), QByteArray("x"));
}

TEST(FailureProbe, readFileOfAMissingFile)
{
    (void)au::test::readFile(QStringLiteral("/nonexistent/probe-file"));
}

TEST(FailureProbe, writeFileBelowAFile)
{
    QTemporaryDir dir;
    au::test::writeFile(dir.filePath(QStringLiteral("f")), "x");
    au::test::writeFile(dir.filePath(QStringLiteral("f/below")), "x");
}

TEST(FailureProbe, strictQuestion)
{
    au::test::QueuedPrompts prompts;
    prompts.strict = true;
    EXPECT_FALSE(prompts.confirm(QStringLiteral("probe question")));
}

TEST(FailureProbe, strictFailureBox)
{
    au::test::QueuedPrompts prompts;
    prompts.strict = true;
    prompts.failure(QStringLiteral("probe failure"));
}

} // namespace
