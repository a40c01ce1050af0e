// How a release reaches the sites in phases: the fields of the statement, and which group is offered the
// release when.
#include "common/error.h"
#include "verify/rollout.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using au::verify::judgeRollout;
using au::verify::ReleaseStatement;
using au::verify::Rollout;
using au::verify::RolloutVerdict;
using Kind = au::verify::RolloutVerdict::Kind;

constexpr std::int64_t kDay = 24 * 60 * 60;
// 2027-01-01T08:30:00Z
constexpr std::int64_t kIssued = 1798792200;

ReleaseStatement statementWith(QList<std::pair<QByteArray, QByteArray>> fields)
{
    return {"updates/yaodian", 8, 12, kIssued, kIssued + 90 * kDay, std::move(fields)};
}

struct FieldCase {
    const char* label;
    QList<std::pair<QByteArray, QByteArray>> fields;
    Rollout expected;
};

class RolloutFields : public ::testing::TestWithParam<FieldCase> {};

// The fields as the statement writes them read back as they were meant, and write the same text again.
TEST_P(RolloutFields, ReadAsWrittenAndWriteTheSameText)
{
    const ReleaseStatement statement = statementWith(GetParam().fields);
    const Rollout read = Rollout::of(statement);
    EXPECT_EQ(read, GetParam().expected);
    ReleaseStatement written = statementWith({{"later", "kept"}});
    read.writeInto(written);
    EXPECT_EQ(Rollout::of(written), read);
    EXPECT_EQ(written.field("later"), QByteArray("kept"));
    EXPECT_EQ(ReleaseStatement::parse(written.format()), written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RolloutFields,
    ::testing::Values(FieldCase{"None", {}, {}}, FieldCase{"ZeroDays", {{"rollout-days", "0"}}, {}},
                      FieldCase{"SevenDays", {{"rollout-days", "7"}}, {7, std::nullopt, std::nullopt, false}},
                      FieldCase{"Longest", {{"rollout-days", "365"}}, {365, std::nullopt, std::nullopt, false}},
                      FieldCase{"StartBeforeTheSigning",
                                {{"rollout-days", "7"}, {"rollout-from", "2026-12-30T08:30:00Z"}},
                                {7, kIssued - 2 * kDay, std::nullopt, false}},
                      FieldCase{"Halted",
                                {{"rollout-days", "7"}, {"rollout-halted", "2027-01-01T08:30:00Z"}},
                                {7, std::nullopt, kIssued, false}},
                      FieldCase{"HaltedWithoutPhases",
                                {{"rollout-halted", "2027-01-01T08:30:00Z"}},
                                {0, std::nullopt, kIssued, false}},
                      FieldCase{"Critical", {{"critical", "1"}}, {0, std::nullopt, std::nullopt, true}},
                      FieldCase{"NotCritical", {{"critical", "0"}}, {}}),
    [](const auto& tested) { return std::string(tested.param.label); });

class UnreadableRollout : public ::testing::TestWithParam<std::pair<QByteArray, QByteArray>> {};

// A field this updater knows but cannot read is a fault of whoever signed it: the statement is refused as
// unreadable, never taken as everyone-at-once.
TEST_P(UnreadableRollout, RefusesTheStatement)
{
    const ReleaseStatement statement = statementWith({GetParam()});
    try {
        static_cast<void>(Rollout::of(statement));
        FAIL() << "accepted " << GetParam().first.toStdString() << "=" << GetParam().second.toStdString();
    } catch (const au::VerifyFailure& failure) {
        EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SIG-STATEMENT"));
        EXPECT_TRUE(failure.text().contains(QString::fromLatin1(GetParam().first))) << failure.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableRollout,
                         ::testing::Values(std::pair{QByteArray("rollout-days"), QByteArray("366")},
                                           std::pair{QByteArray("rollout-days"), QByteArray("07")},
                                           std::pair{QByteArray("rollout-days"), QByteArray("-1")},
                                           std::pair{QByteArray("rollout-days"), QByteArray("7d")},
                                           std::pair{QByteArray("rollout-from"), QByteArray("2027-01-01")},
                                           std::pair{QByteArray("rollout-halted"), QByteArray("yes")},
                                           std::pair{QByteArray("critical"), QByteArray("yes")}));

struct GroupCase {
    const char* label;
    QList<std::pair<QByteArray, QByteArray>> fields;
    std::int64_t now;
    int group;
    bool takeEarly;
    Kind expected;
};

class RolloutGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(RolloutGroups, AreOfferedTheReleaseInTurn)
{
    const GroupCase& c = GetParam();
    const ReleaseStatement statement = statementWith(c.fields);
    const RolloutVerdict verdict = judgeRollout(statement, Rollout::of(statement), c.group, c.now, c.takeEarly);
    EXPECT_EQ(verdict.kind, c.expected);
}

constexpr std::int64_t kHalfWay = kIssued + 7 * kDay / 2; // three and a half days in
const QList<std::pair<QByteArray, QByteArray>> kSevenDays = {{"rollout-days", "7"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RolloutGroups,
    ::testing::Values(
        // Three and a half days into a seven-day rollout: groups 0 to 3 have it, 4 to 6 wait.
        GroupCase{"HalfWayGroup0", kSevenDays, kHalfWay, 0, false, Kind::Offered},
        GroupCase{"HalfWayGroup3", kSevenDays, kHalfWay, 3, false, Kind::Offered},
        GroupCase{"HalfWayGroup4", kSevenDays, kHalfWay, 4, false, Kind::Waiting},
        GroupCase{"HalfWayGroup6", kSevenDays, kHalfWay, 6, false, Kind::Waiting},
        // Group g's moment is the second it begins.
        GroupCase{"AtGroup4sMoment", kSevenDays, kIssued + 4 * kDay, 4, false, Kind::Offered},
        GroupCase{"ASecondBeforeIt", kSevenDays, kIssued + 4 * kDay - 1, 4, false, Kind::Waiting},
        GroupCase{"LastGroupAtTheEnd", kSevenDays, kIssued + 6 * kDay, 6, false, Kind::Offered},
        // Counted from rollout-from, not from the signing time.
        GroupCase{"FromAnEarlierStart",
                  {{"rollout-days", "7"}, {"rollout-from", "2026-12-28T08:30:00Z"}},
                  kIssued,
                  4,
                  false,
                  Kind::Offered},
        // Support takes one site early; a halt holds it all the same.
        GroupCase{"TakenEarly", kSevenDays, kHalfWay, 6, true, Kind::Offered},
        GroupCase{"HaltedTakenEarly",
                  {{"rollout-days", "7"}, {"rollout-halted", "2027-01-02T08:30:00Z"}},
                  kHalfWay,
                  0,
                  true,
                  Kind::Halted},
        GroupCase{
            "HaltedWithoutPhases", {{"rollout-halted", "2027-01-02T08:30:00Z"}}, kHalfWay, 0, false, Kind::Halted},
        // Critical ignores the phases.
        GroupCase{"CriticalLastGroup", {{"rollout-days", "7"}, {"critical", "1"}}, kIssued, 6, false, Kind::Offered},
        GroupCase{"NoPhases", {}, kIssued, 6, false, Kind::Offered}),
    [](const auto& tested) { return std::string(tested.param.label); });

// The verdict says which group and when, which the command line prints for support.
TEST(Rollout, SaysTheGroupAndItsMoment)
{
    const ReleaseStatement statement = statementWith(kSevenDays);
    const RolloutVerdict waiting = judgeRollout(statement, Rollout::of(statement), 4, kHalfWay, false);
    EXPECT_EQ(waiting.group, 4);
    EXPECT_EQ(waiting.offeredAt, kIssued + 4 * kDay);
    EXPECT_FALSE(waiting.takenEarly);
    const RolloutVerdict early = judgeRollout(statement, Rollout::of(statement), 4, kHalfWay, true);
    EXPECT_TRUE(early.takenEarly);
    // A group that has it is not taken early.
    EXPECT_FALSE(judgeRollout(statement, Rollout::of(statement), 1, kHalfWay, true).takenEarly);
    // Without a group an installation waits as the last one does.
    EXPECT_EQ(judgeRollout(statement, Rollout::of(statement), std::nullopt, kHalfWay, false).group, 6);
}

} // namespace
