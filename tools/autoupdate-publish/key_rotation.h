#pragma once

#include "verify/key_chain.h"
#include "verify/minisign.h"
#include "verify/release_statement.h"
#include "verify/rollout.h"

#include <QString>

#include <cstdint>
#include <optional>

// How the publisher carries the keys and the rollout of a release from one signature to the next. Pure:
// the commands read the folder's current signature and pass it in.
namespace au::publish {

// The signature a product folder holds now, as its own folder tells it: the key it was made with and its
// statement (nothing when its trusted comment is none).
struct CurrentSignature {
    verify::minisign::KeyId keyId{};
    std::optional<verify::ReleaseStatement> statement;
};

// The key fields of a new statement signed with signer. Signed with the key of the current signature, the
// statement keeps what that one announced and retired, so that a site that missed a release still learns
// it from the next. Signed with the key the current release announces, it retires the current key: the
// key change is complete, and every site that trusts the new key refuses the old one from then on. Any
// other key is one that no site trusts (only a site whose public_key is set to it by hand takes its
// releases): refused, naming the way, unless newKey says that this is meant (a key lost or leaked with no
// announced successor). A folder signed for the first time gets no key fields. folder names the folder in
// the refusal.
[[nodiscard]] verify::KeyFields keyFieldsAfter(const std::optional<CurrentSignature>& current,
                                               const verify::minisign::KeyId& signer, bool newKey,
                                               const QString& folder);

// The rollout of a release signed again (renewed, halted, resumed, announcing a key): its phases count
// from where they did, not from the new signing time.
[[nodiscard]] verify::Rollout rolloutSignedAgain(const verify::ReleaseStatement& current);

// The rollout halted at now; throws Failure when it stands halted already.
[[nodiscard]] verify::Rollout halted(verify::Rollout rollout, std::int64_t now);
// The rollout going on at now from where it stopped: its start moves on by the time it stood halted, so
// that no group waits less or more than it would have. Throws Failure when it is not halted.
[[nodiscard]] verify::Rollout resumed(verify::Rollout rollout, std::int64_t now);

// When each group is offered the release ("group 0 from 2027-01-02T09:00:00Z, group 1 from ..."), or what
// stands instead (halted, critical, everyone at once), for the publisher's report.
[[nodiscard]] QString rolloutSchedule(const verify::ReleaseStatement& statement);

} // namespace au::publish
