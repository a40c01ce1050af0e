#pragma once

#include "verify/release_statement.h"

#include <cstdint>
#include <optional>

namespace au::verify {

// How a release reaches the sites, as its statement says in fields after the expiry:
//
//   rollout-days=<N>        the release reaches every site over N days (1 to kMaxRolloutDays); without it
//                           every site is offered it at once
//   rollout-from=<UTC>      the moment the days count from, when it is not the signing time: a renewal
//                           signs again without starting the rollout anew, and a resumed rollout counts
//                           from a moment moved on by the time it stood halted
//   rollout-halted=<UTC>    the rollout was halted then: no site that lacks the release is offered it
//   critical=1              every site is offered the release at once, whatever the days say
//
// Each installation draws once one of kRolloutGroups groups (0 to 6) and keeps it to itself. Group g is
// offered the release from start + g × days / 7, so group 0 at once and the last group a seventh of the
// days before the end.
//
// Updaters that do not know these fields pass them over and offer the release at once, as they always did:
// phases and a halt only hold back the updaters that know them, and a release that no site may install
// is taken back (retracted), not halted. So none of them raises the statement's format.
struct Rollout {
    int days = 0;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> haltedAt;
    bool critical = false;

    // The fields of a statement. Throws VerifyFailure (E-SIG-STATEMENT) naming a field whose value is not
    // written as above.
    [[nodiscard]] static Rollout of(const ReleaseStatement& statement);
    // The statement with these fields in place of the rollout fields it had; its other fields stay as
    // they are, in their order. A start equal to the signing time is not written.
    void writeInto(ReleaseStatement& statement) const;

    // The moment the phases count from.
    [[nodiscard]] std::int64_t startOf(const ReleaseStatement& statement) const
    {
        return from.value_or(statement.issuedAt);
    }

    friend bool operator==(const Rollout&, const Rollout&) = default;
};

inline constexpr int kRolloutGroups = 7;
// A release that takes longer than a year to reach every site is a mistake in the days.
inline constexpr int kMaxRolloutDays = 365;

// The moment group (0 to kRolloutGroups - 1) is offered a release whose phases count from start.
[[nodiscard]] std::int64_t groupOfferedFrom(std::int64_t start, int days, int group);

// Whether the phases of a release depend on the installation's group at all.
[[nodiscard]] bool dependsOnGroup(const Rollout& rollout);

// What the rollout means for an installation that does not have the release yet.
struct RolloutVerdict {
    enum class Kind {
        Offered, // the release is offered (no phases, critical, or the group's time has come)
        Waiting, // the group's time has not come
        Halted,  // the rollout stands halted
    };
    Kind kind = Kind::Offered;
    std::optional<int> group;              // the group the phases were judged for
    std::optional<std::int64_t> offeredAt; // when the group is offered it (Offered or Waiting with phases)
    std::optional<std::int64_t> haltedAt;  // Halted: since when
    bool takenEarly = false;               // offered before the group's time because support asked for it
    bool critical = false;

    [[nodiscard]] bool offered() const { return kind == Kind::Offered; }
    friend bool operator==(const RolloutVerdict&, const RolloutVerdict&) = default;
};

// Judges the rollout of statement at now (seconds since the epoch) for an installation in group (needed
// only when dependsOnGroup; without one, the installation waits as the last group does). takeEarly offers a waiting
// release at once (support taking one site ahead of its group); a halt holds it back all the same, since the vendor
// halted the release for a reason.
[[nodiscard]] RolloutVerdict judgeRollout(const ReleaseStatement& statement, const Rollout& rollout,
                                          std::optional<int> group, std::int64_t now, bool takeEarly);

} // namespace au::verify
