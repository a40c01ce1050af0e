/*
 * Turns a verified release into the state to keep and a rollout verdict; it writes nothing itself.
 */
#include "update/check/release_admission.h"

namespace au {

void checkAdmissionFields(const verify::KeyChain& keys, const verify::minisign::KeyId& signer,
                          const verify::ReleaseStatement& statement)
{
    static_cast<void>(verify::Rollout::of(statement));
    static_cast<void>(keys.after(signer, verify::KeyFields::of(statement)));
}

ReleaseAdmission admitRelease(const AdmissionInput& input, const std::function<int()>& drawGroup)
{
    ReleaseAdmission admission;
    admission.state = input.kept;
    admission.state.keys = input.keys.after(input.signer, verify::KeyFields::of(input.statement));
    // Read before the early return, so unreadable rollout fields refuse the release even where no
    // verdict is needed.
    const verify::Rollout rollout = verify::Rollout::of(input.statement);
    if (!input.installationIsOlder) {
        return admission;
    }
    // The drawn group goes into the returned state; unless the caller keeps that, the next check
    // draws again.
    if (verify::dependsOnGroup(rollout) && !admission.state.group) {
        admission.state.group = drawGroup();
    }
    admission.rollout =
        verify::judgeRollout(input.statement, rollout, admission.state.group, input.now, input.takeEarly);
    return admission;
}

} // namespace au
