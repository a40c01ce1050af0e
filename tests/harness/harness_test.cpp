// A helper of the harness that cannot do its part (read or write a file, a question or a failure box
// that a strict test forbids) fails the test that called it, in a GoogleTest program and in a QtTest
// program alike. Each case runs one test of a probe program and reads its exit status and output.
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>

namespace {

enum class Framework { GoogleTest, QtTest };

struct ProbeCase {
    const char* name;
    const char* test;     // the probe's test function
    const char* expected; // what the failure says; empty for the control, which passes
};

constexpr ProbeCase kProbes[] = {
    {"Control", "control", ""},
    {"ReadFileOfAMissingFile", "readFileOfAMissingFile", "cannot read /nonexistent/probe-file"},
    {"WriteFileBelowAFile", "writeFileBelowAFile", "cannot write "},
    {"StrictQuestion", "strictQuestion", "unexpected question probe question"},
    {"StrictFailureBox", "strictFailureBox", "unexpected failure probe failure"},
};

void PrintTo(Framework framework, std::ostream* out)
{
    *out << (framework == Framework::QtTest ? "QtTest" : "GoogleTest");
}
void PrintTo(const ProbeCase& probe, std::ostream* out)
{
    *out << probe.test;
}

class HarnessFailure : public ::testing::TestWithParam<std::tuple<Framework, ProbeCase>> {};

TEST_P(HarnessFailure, FailsTheCallingTestInEitherFramework)
{
    const auto& [framework, probe] = GetParam();
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    if (framework == Framework::QtTest) {
        program.start(QStringLiteral(AU_FAILURE_PROBE_QT), {QString::fromLatin1(probe.test)});
    } else {
        program.start(QStringLiteral(AU_FAILURE_PROBE_GTEST),
                      {QStringLiteral("--gtest_filter=FailureProbe.") + QString::fromLatin1(probe.test)});
    }
    ASSERT_TRUE(program.waitForFinished(120000)) << program.errorString().toStdString();
    const QByteArray output = program.readAll();
    ASSERT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    if (*probe.expected == '\0') {
        EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
        return;
    }
    EXPECT_NE(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(probe.expected)) << output.toStdString();
    // The failure is the probe test's own, at the place of the helper's call.
    const QByteArray failed = framework == Framework::QtTest ? QByteArray("FAIL!  : FailureProbe::")
                                                             : QByteArray("[  FAILED  ] FailureProbe.");
    EXPECT_TRUE(output.contains(QByteArray(failed + probe.test))) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Probes, HarnessFailure,
                         ::testing::Combine(::testing::Values(Framework::GoogleTest, Framework::QtTest),
                                            ::testing::ValuesIn(kProbes)),
                         [](const auto& tested) {
                             return std::string(std::get<0>(tested.param) == Framework::QtTest ? "QtTest_"
                                                                                               : "GoogleTest_") +
                                    std::get<1>(tested.param).name;
                         });

} // namespace
