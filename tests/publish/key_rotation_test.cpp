// How the publisher carries keys and the rollout from one signature of a folder to the next (pure).
#include "common/error.h"
#include "key_rotation.h"
#include "signing/secret_key.h"

#include <gtest/gtest.h>

namespace au::publish {
namespace {

using verify::KeyFields;
using verify::ReleaseStatement;
using verify::Rollout;
using verify::minisign::SecretKey;

constexpr std::int64_t kDay = 24 * 60 * 60;
// 2027-01-01T08:30:00Z
constexpr std::int64_t kIssued = 1798792200;

const SecretKey& current()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}
const SecretKey& next()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}
const SecretKey& other()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}

CurrentSignature signedBy(const SecretKey& key, QList<std::pair<QByteArray, QByteArray>> fields)
{
    return {key.keyId(), ReleaseStatement{"qmxt/yaodian", 8, 12, kIssued, kIssued + 90 * kDay, std::move(fields)}};
}

struct KeyCase {
    const char* label;
    std::optional<CurrentSignature> current;
    const SecretKey& signer;
    bool newKey;
    std::optional<KeyFields> expected; // nothing: refused
};

class KeysOfTheNextSignature : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeysOfTheNextSignature, CarryOnCompleteTheChangeOrAreRefused)
{
    const KeyCase& c = GetParam();
    if (!c.expected) {
        EXPECT_THROW(
            static_cast<void>(keyFieldsAfter(c.current, c.signer.keyId(), c.newKey, QStringLiteral("product"))),
            Failure);
        return;
    }
    EXPECT_EQ(keyFieldsAfter(c.current, c.signer.keyId(), c.newKey, QStringLiteral("product")), *c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeysOfTheNextSignature,
    ::testing::Values(
        KeyCase{"FirstSigning", std::nullopt, current(), false, KeyFields{}},
        KeyCase{"SameKey", signedBy(current(), {}), current(), false, KeyFields{}},
        // The announcement stays in every signature of the current key, for the sites that missed one.
        KeyCase{"SameKeyKeepsItsAnnouncement", signedBy(current(), {{"next-key", next().publicKey().base64()}}),
                current(), false, KeyFields{next().publicKey(), std::nullopt}},
        // The announced key signs: the change is complete, the current key retired.
        KeyCase{"TheAnnouncedKeyRetiresTheCurrentOne", signedBy(current(), {{"next-key", next().publicKey().base64()}}),
                next(), false, KeyFields{std::nullopt, current().keyId()}},
        // And the next key's later signatures say so again.
        KeyCase{"TheRetirementIsCarriedOn",
                signedBy(next(), {{"retire-key", verify::minisign::keyIdText(current().keyId())}}), next(), false,
                KeyFields{std::nullopt, current().keyId()}},
        KeyCase{"AKeyNobodyAnnounced", signedBy(current(), {}), other(), false, std::nullopt},
        KeyCase{"AnotherKeyThanTheAnnouncedOne", signedBy(current(), {{"next-key", next().publicKey().base64()}}),
                other(), false, std::nullopt},
        KeyCase{"ANewKeyMeantSo", signedBy(current(), {}), other(), true, KeyFields{}}),
    [](const auto& tested) { return std::string(tested.param.label); });

// A halt and its resume: each group waits in all exactly as long as the rollout had left it.
TEST(RolloutSignedAgain, HaltedAndResumedGoesOnWhereItStopped)
{
    const ReleaseStatement first{"qmxt/yaodian", 8, 12, kIssued, kIssued + 90 * kDay, {{"rollout-days", "7"}}};
    const Rollout carried = rolloutSignedAgain(first);
    EXPECT_EQ(carried.from, kIssued);

    const Rollout stopped = halted(carried, kIssued + kDay);
    EXPECT_EQ(stopped.haltedAt, kIssued + kDay);
    EXPECT_THROW(static_cast<void>(halted(stopped, kIssued + 2 * kDay)), Failure);

    const Rollout going = resumed(stopped, kIssued + 3 * kDay);
    EXPECT_FALSE(going.haltedAt);
    // Two days halted: group 4, due four days in, now comes six days in.
    EXPECT_EQ(going.from, kIssued + 2 * kDay);
    EXPECT_EQ(verify::groupOfferedFrom(*going.from, going.days, 4), kIssued + 6 * kDay);
    EXPECT_THROW(static_cast<void>(resumed(going, kIssued + 4 * kDay)), Failure);

    // Written into a statement signed later, it reads back the same.
    ReleaseStatement later = first;
    later.issuedAt = kIssued + 3 * kDay;
    going.writeInto(later);
    EXPECT_EQ(Rollout::of(later), going);
    EXPECT_EQ(rolloutSignedAgain(later).from, kIssued + 2 * kDay);
}

TEST(RolloutSignedAgain, ARolloutWithoutPhasesIsHaltedAndResumedAsWell)
{
    const ReleaseStatement first{"qmxt/yaodian", 8, 12, kIssued, kIssued + 90 * kDay, {}};
    const Rollout stopped = halted(rolloutSignedAgain(first), kIssued);
    ReleaseStatement later = first;
    stopped.writeInto(later);
    EXPECT_EQ(later.field("rollout-halted"), verify::expiryText(kIssued));
    const Rollout going = resumed(Rollout::of(later), kIssued + kDay);
    going.writeInto(later);
    EXPECT_TRUE(later.laterFields.isEmpty());
}

} // namespace
} // namespace au::publish
