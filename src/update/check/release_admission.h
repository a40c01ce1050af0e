#pragma once

#include "update/check/kept_state.h"
#include "verify/key_chain.h"
#include "verify/minisign.h"
#include "verify/release_statement.h"
#include "verify/rollout.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace au {

// What the check knows of a release whose signature and statement verified, beyond its files.
struct AdmissionInput {
    KeptState kept;                          // the installation's state as it was read
    verify::KeyChain keys{std::nullopt, {}}; // the keys the release was verified with (the kept ones among them)
    verify::minisign::KeyId signer{};        // the key it is signed with
    verify::ReleaseStatement statement;      // its statement
    bool installationIsOlder = false;        // the installed software version is below the release's
    std::int64_t now = 0;                    // seconds since the epoch
    bool takeEarly = false;                  // support asked for the release ahead of the installation's group
};

// What the check makes of it: the state to keep from now on (the keys the release announced and retired,
// the group drawn for its phases) and, for an installation that does not run the release yet, whether its
// rollout offers it now. An installation that already runs it (or a newer one) is not judged at all.
struct ReleaseAdmission {
    KeptState state;
    std::optional<verify::RolloutVerdict> rollout;

    [[nodiscard]] bool offered() const { return !rollout || rollout->offered(); }
};

// Decides the above; drawGroup gives a random group (0 to 6) and is called only when the installation has
// none yet and the rollout depends on it. Throws VerifyFailure (E-SIG-STATEMENT) for rollout or key
// fields that cannot be read, and for a statement that retires its own key: a release the check refuses.
[[nodiscard]] ReleaseAdmission admitRelease(const AdmissionInput& input, const std::function<int()>& drawGroup);

// Throws as admitRelease does for the fields of a statement, and changes nothing: the judgement of a
// statement refuses such a release before the check writes anything.
void checkAdmissionFields(const verify::KeyChain& keys, const verify::minisign::KeyId& signer,
                          const verify::ReleaseStatement& statement);

} // namespace au
