/*
 * Works out which key fields and which rollout the next signature of a release carries, from the
 * current statement and the wish of the publisher. It reads no clock and no file: times and
 * statements come in as arguments, and new values go out. halted and resumed take a rollout by
 * value, and rolloutSignedAgain supplies one whose start no longer depends on the signing time. A
 * change that makes no sense throws a Failure written for the publisher.
 */
#include "key_rotation.h"

#include "common/error.h"

#include <QStringList>

namespace au::publish {

namespace {

QString idText(const verify::minisign::KeyId& id)
{
    return QString::fromLatin1(verify::minisign::keyIdText(id));
}

QString timeText(std::int64_t time)
{
    return QString::fromLatin1(verify::expiryText(time));
}

verify::KeyFields fieldsOf(const verify::ReleaseStatement& statement)
{
    try {
        // A statement whose key fields cannot be read stops the signing; going on without them
        // would silently drop an announced or retired key.
        return verify::KeyFields::of(statement);
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("The current release statement cannot be carried on: %1").arg(failure.text()));
    }
}

} // namespace

verify::KeyFields keyFieldsAfter(const std::optional<CurrentSignature>& current, const verify::minisign::KeyId& signer,
                                 bool newKey, const QString& folder)
{
    if (!current) {
        return {};
    }
    const verify::KeyFields before = current->statement ? fieldsOf(*current->statement) : verify::KeyFields();
    if (current->keyId == signer) {
        return before;
    }
    // If key A announced B and B signs now, the result retires A and announces nothing, since the
    // fields start out empty.
    if (before.nextKey && before.nextKey->keyId == signer) {
        verify::KeyFields completed;
        completed.retiredKey = current->keyId;
        return completed;
    }
    // Tested after the announced key, so giving newKey along with an announced successor still
    // retires the old key.
    if (newKey) {
        return {};
    }
    throw Failure(
        QStringLiteral("The release in %1 is signed with key %2, and this signature would be made with key %3, "
                       "which that release does not announce: every site would refuse it as signed by "
                       "another key. Sign with key %2, or announce the new key first "
                       "(autoupdate-publish rotate-key) and sign with it once the sites have checked. "
                       "If key %2 is lost or leaked and no successor was announced, give --new-key: "
                       "every site then needs public_key set to the new key by hand.")
            .arg(folder, idText(current->keyId), idText(signer)));
}

verify::Rollout rolloutSignedAgain(const verify::ReleaseStatement& current)
{
    verify::Rollout rollout;
    try {
        rollout = verify::Rollout::of(current);
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("The current release statement cannot be carried on: %1").arg(failure.text()));
    }
    if (rollout.days > 0) {
        // Writes the start out as a fixed time, because a start derived from the signing time
        // would move with the new signature. With no days there are no phases to keep in place.
        rollout.from = rollout.startOf(current);
    }
    return rollout;
}

verify::Rollout halted(verify::Rollout rollout, std::int64_t now)
{
    if (rollout.haltedAt) {
        // Refused rather than overwritten: a later haltedAt would lose the time already stood
        // still, and resumed would move the start too little.
        throw Failure(QStringLiteral("The rollout of the current release stands halted since %1 (UTC); resume it with "
                                     "autoupdate-publish resume, or take the release back with retract --newest")
                          .arg(timeText(*rollout.haltedAt)));
    }
    rollout.haltedAt = now;
    return rollout;
}

verify::Rollout resumed(verify::Rollout rollout, std::int64_t now)
{
    if (!rollout.haltedAt) {
        throw Failure(QStringLiteral("The rollout of the current release is not halted; there is nothing to resume"));
    }
    // A start of 1000, halted at 1500 and resumed at 1800, becomes 1300. If now lies before the
    // halt, as with a clock set back, the start stays put. This needs haltedAt, so it comes before
    // the reset.
    if (rollout.days > 0 && rollout.from) {
        *rollout.from += std::max<std::int64_t>(0, now - *rollout.haltedAt);
    }
    rollout.haltedAt.reset();
    return rollout;
}

QString rolloutSchedule(const verify::ReleaseStatement& statement)
{
    const verify::Rollout rollout = verify::Rollout::of(statement);
    // The order decides what is reported: a halt outweighs critical, and critical outweighs the
    // days.
    if (rollout.haltedAt) {
        return QStringLiteral("halted since %1 (UTC): sites that do not run it are not offered it")
            .arg(timeText(*rollout.haltedAt));
    }
    if (rollout.critical) {
        return QStringLiteral("critical: every site is offered it at once");
    }
    if (rollout.days == 0) {
        return QStringLiteral("every site is offered it at once");
    }
    QStringList groups;
    for (int group = 0; group < verify::kRolloutGroups; ++group) {
        // Every group counts from the same start, and groupOfferedFrom adds the wait of the group.
        groups.append(QStringLiteral("group %1 from %2")
                          .arg(group)
                          .arg(timeText(verify::groupOfferedFrom(rollout.startOf(statement), rollout.days, group))));
    }
    return QStringLiteral("over %1 day(s): %2").arg(rollout.days).arg(groups.join(QStringLiteral(", ")));
}

} // namespace au::publish
