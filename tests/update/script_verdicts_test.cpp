#include "harness/qt_printers.h"
#include "update/pipeline/script_verdicts.h"

#include <gtest/gtest.h>

namespace au::test {
namespace {

using db::ScriptOutcome;

constexpr const char* kSigned = "aaaa";
constexpr const char* kOther = "bbbb";

struct VerdictCase {
    const char* label;
    bool owed;
    bool ticked;
    std::optional<ScriptOutcome> recorded; // the newest run's outcome; none: it never ran here
    const char* recordedDigest;
    ScriptVerdict verdict;
    std::optional<ScriptOutcome> settled;
    const char* code; // the reason code of a verdict that keeps the release waiting
};

void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.label;
}

// What the migration does with one script, from what the release signs and what its record says.
const VerdictCase kVerdictCases[] = {
    {"never_ran", true, true, std::nullopt, "", ScriptVerdict::Run, std::nullopt, ""},
    {"not_owed", false, true, std::nullopt, "", ScriptVerdict::NothingToDo, std::nullopt, ""},
    {"not_ticked", true, false, std::nullopt, "", ScriptVerdict::NotTicked, std::nullopt, "E-SCRIPT"},
    // Taken back whole by the server: it runs again, also as the publisher mended it.
    {"failed_runs_again", true, true, ScriptOutcome::Failed, kSigned, ScriptVerdict::Run, std::nullopt, ""},
    {"failed_mended_runs_again", true, true, ScriptOutcome::Failed, kOther, ScriptVerdict::Run, std::nullopt, ""},
    {"retry_runs_again", true, true, ScriptOutcome::ResolvedRetry, kOther, ScriptVerdict::Run, std::nullopt, ""},
    // A session lost before anything committed: the server took it back, and the record says so now.
    {"lost_before_a_commit", true, true, ScriptOutcome::Running, kSigned, ScriptVerdict::Run, ScriptOutcome::Failed,
     ""},
    {"lost_after_a_commit", true, true, ScriptOutcome::RunningInTransaction, kSigned, ScriptVerdict::Held,
     ScriptOutcome::Held, "E-SCRIPT-HELD"},
    {"held", true, true, ScriptOutcome::Held, kSigned, ScriptVerdict::Held, std::nullopt, "E-SCRIPT-HELD"},
    // Held whatever the release holds now: support decides, and a retry runs what is signed then.
    {"held_and_changed", true, true, ScriptOutcome::Held, kOther, ScriptVerdict::Held, std::nullopt, "E-SCRIPT-HELD"},
    {"held_and_not_ticked", true, false, ScriptOutcome::Held, kSigned, ScriptVerdict::Held, std::nullopt,
     "E-SCRIPT-HELD"},
    // Recorded as done while the database is owed it all the same: never run blind a second time.
    {"done_yet_owed", true, true, ScriptOutcome::Done, kSigned, ScriptVerdict::Held, std::nullopt, "E-SCRIPT-HELD"},
    {"resolved_done", true, true, ScriptOutcome::ResolvedDone, kSigned, ScriptVerdict::Complete, std::nullopt, ""},
    // The publisher changed a script that ran here: refused, owed or not.
    {"done_and_changed", false, true, ScriptOutcome::Done, kOther, ScriptVerdict::Changed, std::nullopt,
     "E-SCRIPT-CHANGED"},
    {"resolved_done_and_changed", true, true, ScriptOutcome::ResolvedDone, kOther, ScriptVerdict::Changed, std::nullopt,
     "E-SCRIPT-CHANGED"},
    {"done_as_signed_not_owed", false, true, ScriptOutcome::Done, kSigned, ScriptVerdict::NothingToDo, std::nullopt,
     ""},
};

class JudgeScripts : public testing::TestWithParam<VerdictCase> {};

TEST_P(JudgeScripts, DecidesFromTheReleaseAndTheRecord)
{
    const VerdictCase& c = GetParam();
    ScriptFacts facts{"scripts/00000005.sql", 5, kSigned, c.owed, c.ticked, std::nullopt};
    if (c.recorded) {
        db::ScriptRecord record;
        record.script = facts.name;
        record.version = 5;
        record.digest = c.recordedDigest;
        record.outcome = *c.recorded;
        record.statements = 2;
        record.lastStatement = "insert into nosuchtable values (1)";
        facts.record = record;
    }
    const std::vector<ScriptJudgement> judgements = judgeScripts({facts});
    ASSERT_EQ(judgements.size(), 1U);
    EXPECT_EQ(judgements[0].verdict, c.verdict);
    EXPECT_EQ(judgements[0].settled, c.settled);
    EXPECT_EQ(keepsReleaseWaiting(c.verdict), QByteArray(c.code).size() > 0);
    const QString reason = judgements[0].reason.english();
    EXPECT_TRUE(reason.startsWith(QStringLiteral("[%1] ").arg(QLatin1String(c.code))) || *c.code == '\0')
        << reason.toStdString();
    if (*c.code != '\0') {
        EXPECT_TRUE(reason.contains(QStringLiteral("scripts/00000005.sql"))) << reason.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgeScripts, testing::ValuesIn(kVerdictCases),
                         [](const testing::TestParamInfo<VerdictCase>& tested) {
                             return std::string(tested.param.label);
                         });

// What support reads about a held script: where it stopped, why, and the two ways out.
TEST(HeldReason, NamesTheStatementAndHowSupportReleasesIt)
{
    db::ScriptRecord record;
    record.script = "scripts/00000007.sql";
    record.statements = 2;
    record.lastStatement = "insert into nosuchtable values (1)";
    record.detail = "MySQL error 1146: Table 'db.nosuchtable' doesn't exist";
    const QString reason = heldReason(record).english();
    EXPECT_TRUE(reason.startsWith(QStringLiteral("[E-SCRIPT-HELD] The update script scripts/00000007.sql stopped at "
                                                 "its statement 3 (insert into nosuchtable values (1))")))
        << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("MySQL error 1146")));
    EXPECT_TRUE(reason.contains(QStringLiteral("autoupdate --resolve-script scripts/00000007.sql done")));
    EXPECT_TRUE(reason.contains(QStringLiteral("autoupdate --resolve-script scripts/00000007.sql retry")));
}

} // namespace
} // namespace au::test
