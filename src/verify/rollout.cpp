/*
 * Decides when an installation is offered a release that is spread over several days. Rollout::of
 * reads the plan from a statement's later fields, writeInto stores it there again, and
 * judgeRollout applies it to one group at one moment. A halt comes before everything else; a
 * critical release or one without rollout days does not wait for a group.
 */
#include "verify/rollout.h"

#include "common/error.h"

#include <algorithm>

namespace au::verify {

namespace {

const QByteArray kDaysField = QByteArrayLiteral("rollout-days");
const QByteArray kFromField = QByteArrayLiteral("rollout-from");
const QByteArray kHaltedField = QByteArrayLiteral("rollout-halted");
const QByteArray kCriticalField = QByteArrayLiteral("critical");

int daysOf(const QByteArray& text)
{
    // "0" is allowed but "07" is not. Malformed text becomes -1, so it shares the refusal for
    // numbers out of range.
    const bool digits = !text.isEmpty() && text.size() <= 3 && (text == "0" || text.front() != '0') &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int days = digits ? text.toInt() : -1;
    if (days < 0 || days > kMaxRolloutDays) {
        refuseStatement(AU_TR("verify", "rollout-days is not a number of days from 0 to %1").arg(kMaxRolloutDays));
    }
    return days;
}

} // namespace

Rollout Rollout::of(const ReleaseStatement& statement)
{
    // A field the statement lacks leaves the member at its default; one that is present but
    // malformed throws.
    Rollout rollout;
    if (const auto days = statement.field(kDaysField)) {
        rollout.days = daysOf(*days);
    }
    if (const auto from = statement.field(kFromField)) {
        rollout.from = timeFromText(*from, AU_TR("verify", "start of the rollout (rollout-from)"));
    }
    if (const auto halted = statement.field(kHaltedField)) {
        rollout.haltedAt = timeFromText(*halted, AU_TR("verify", "halt of the rollout (rollout-halted)"));
    }
    if (const auto critical = statement.field(kCriticalField)) {
        if (*critical != "0" && *critical != "1") {
            refuseStatement(AU_TR("verify", "critical is neither 0 nor 1"));
        }
        rollout.critical = *critical == "1";
    }
    return rollout;
}

void Rollout::writeInto(ReleaseStatement& statement) const
{
    // Absent values are removed, not just skipped, because the statement may still carry fields
    // from an earlier plan.
    const auto put = [&statement](const QByteArray& name, bool present, const QByteArray& value) {
        if (present) {
            statement.setField(name, value);
        } else {
            statement.removeField(name);
        }
    };
    put(kDaysField, days > 0, QByteArray::number(days));
    // The signing time must be set before this call, as a start equal to it is left out. Arguments
    // are evaluated even when nothing is written, hence value_or.
    put(kFromField, days > 0 && from && *from != statement.issuedAt, expiryText(from.value_or(0)));
    put(kHaltedField, haltedAt.has_value(), expiryText(haltedAt.value_or(0)));
    put(kCriticalField, critical, "1");
}

std::int64_t groupOfferedFrom(std::int64_t start, int days, int group)
{
    // Multiplying in 64 bits before dividing avoids overflow and keeps fractions of a day. Group 0
    // gets start itself; over 5 days, 432000 seconds, the last group's turn comes one group's
    // share before the end.
    return start + static_cast<std::int64_t>(group) * days * 24 * 60 * 60 / kRolloutGroups;
}

bool dependsOnGroup(const Rollout& rollout)
{
    return rollout.days > 0 && !rollout.critical && !rollout.haltedAt;
}

RolloutVerdict judgeRollout(const ReleaseStatement& statement, const Rollout& rollout, std::optional<int> group,
                            std::int64_t now, bool takeEarly)
{
    RolloutVerdict verdict;
    verdict.critical = rollout.critical;
    // Must come before the dependsOnGroup test, which is also false for a halted rollout and would
    // return without marking the halt.
    if (rollout.haltedAt) {
        verdict.kind = RolloutVerdict::Kind::Halted;
        verdict.haltedAt = rollout.haltedAt;
        return verdict;
    }
    if (!dependsOnGroup(rollout)) {
        return verdict;
    }
    // Without a group the installation waits as the last group does: it is never offered early by chance.
    verdict.group = std::clamp(group.value_or(kRolloutGroups - 1), 0, kRolloutGroups - 1);
    verdict.offeredAt = groupOfferedFrom(rollout.startOf(statement), rollout.days, *verdict.group);
    // A group's turn includes the exact second of offeredAt. takenEarly is set only before that
    // moment, so asking early after it changes nothing.
    if (now < *verdict.offeredAt) {
        verdict.kind = takeEarly ? RolloutVerdict::Kind::Offered : RolloutVerdict::Kind::Waiting;
        verdict.takenEarly = takeEarly;
    }
    return verdict;
}

} // namespace au::verify
