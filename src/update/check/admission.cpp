// The check's admission of a verified release: the keys it trusts, the state it keeps beside the release
// (the keys announced and retired, the rollout group), and whether the release's rollout offers it to
// this installation now.
#include "common/clock.h"
#include "update/check/release_admission.h"
#include "update/check/update_check.h"
#include "update/deployment/deployment_settings.h"
#include "update/installation.h"
#include "update/update_log.h"
#include "verify/release_check.h"

#include <QRandomGenerator>

namespace au {

namespace {

QString idText(const verify::minisign::KeyId& id)
{
    return QString::fromLatin1(verify::minisign::keyIdText(id));
}

// What changed in the keys, for the people who support the site.
void logKeyChanges(const verify::KeyMemory& before, const verify::KeyMemory& after)
{
    // Both loops report only entries that the earlier memory lacks, so checking the same release
    // again logs nothing new. An entry that has dropped out of either list is not reported.
    for (const verify::AnnouncedKey& key : after.announced) {
        if (!before.announced.contains(key)) {
            qCInfo(lcUpdate).noquote() << "the release announces the key" << idText(key.key.keyId)
                                       << "; this installation trusts it from now on, beside public_key";
        }
    }
    for (const verify::RetiredKey& key : after.retired) {
        if (!before.retired.contains(key)) {
            qCInfo(lcUpdate).noquote() << "the release retires the key" << idText(key.id)
                                       << "; this installation refuses every release signed with it from now on";
        }
    }
}

// At most one line is logged, and the order of the tests decides which: a release that is both
// taken early and critical logs only the --now line. A release offered in the ordinary way logs
// nothing.
void logRollout(const verify::RolloutVerdict& verdict)
{
    using Kind = verify::RolloutVerdict::Kind;
    if (verdict.kind == Kind::Halted) {
        qCInfo(lcUpdate).noquote() << "the publisher halted the rollout of the release on"
                                   << verify::expiryText(verdict.haltedAt.value_or(0))
                                   << "(UTC); it is not offered to this installation until it is resumed";
    } else if (verdict.kind == Kind::Waiting) {
        // A Waiting verdict has to carry both group and offeredAt, since they are read here
        // without a test.
        qCInfo(lcUpdate).noquote() << "the release reaches this installation's rollout group" << *verdict.group << "of"
                                   << verify::kRolloutGroups << "on" << verify::expiryText(*verdict.offeredAt)
                                   << "(UTC); nothing is offered until then";
    } else if (verdict.takenEarly) {
        qCInfo(lcUpdate).noquote() << "the release is offered ahead of this installation's rollout group"
                                   << *verdict.group << "(--now)";
    } else if (verdict.critical) {
        qCInfo(lcUpdate) << "the release is critical: it is offered to every site at once";
    }
}

} // namespace

// Built anew on each call from the public_key setting and the state in memory. Until a kept state
// is loaded, the chain gets an empty memory and rests on the setting alone.
verify::KeyChain UpdateCheck::keyChain() const
{
    return verify::KeyChain::fromSetting(m_deployment.publicKey, m_keptState ? m_keptState->keys : verify::KeyMemory());
}

// The release must already have a statement, which is dereferenced below without a test. A false
// result still leaves its traces: the changed state is written and the rollout verdict recorded
// even when the release is not offered.
bool UpdateCheck::admitOfferedRelease(const verify::ReleaseCheck& release, bool takeEarly)
{
    const Versions& v = m_versions;
    AdmissionInput input;
    input.kept = m_keptState.value_or(KeptState());
    input.keys = keyChain();
    input.signer = release.signerKeyId();
    input.statement = *release.statement();
    // Both software versions must be known: installed 5 and offered 6 give true unless
    // releaseOlderThanInstallation() objects, while equal versions or an unread one give false.
    input.installationIsOlder = v.installedSoftware && v.offeredSoftware && *v.installedSoftware < *v.offeredSoftware &&
                                !releaseOlderThanInstallation();
    input.now = m_clock.now().toSecsSinceEpoch();
    input.takeEarly = takeEarly;
    // The group is the installation's own, drawn once and never sent anywhere.
    const ReleaseAdmission admission = admitRelease(
        input, [] { return static_cast<int>(QRandomGenerator::system()->bounded(verify::kRolloutGroups)); });
    // The file is written before anything is logged or taken over in memory. If writeKeptState()
    // throws, m_keptState keeps its former value and no key change is announced that the disk does
    // not hold.
    if (admission.state != input.kept) {
        writeKeptState(m_installation.folder(), admission.state);
        logKeyChanges(input.kept.keys, admission.state.keys);
        if (admission.state.group != input.kept.group) {
            qCInfo(lcUpdate) << "this installation drew rollout group" << *admission.state.group << "of"
                             << verify::kRolloutGroups;
        }
    }
    // From here on keyChain() builds on the new memory, so later calls already see the keys this
    // release announced or retired.
    m_keptState = admission.state;
    m_findings.rollout = admission.rollout;
    if (m_findings.rollout) {
        logRollout(*m_findings.rollout);
    }
    return admission.offered();
}

} // namespace au
