// The keys an installation trusts: announced by a verified release, retired by one, refused once retired.
#include "common/error.h"
#include "signing/secret_key.h"
#include "verify/key_chain.h"

#include <gtest/gtest.h>

namespace {

using au::verify::AnnouncedKey;
using au::verify::KeyChain;
using au::verify::KeyFields;
using au::verify::KeyMemory;
using au::verify::ReleaseStatement;
using au::verify::RetiredKey;
using au::verify::minisign::KeyId;
using au::verify::minisign::PublicKey;
using au::verify::minisign::SecretKey;

// 2027-01-01T08:30:00Z
constexpr std::int64_t kIssued = 1798792200;

// The fixed values are the same for each test, with the second time one day (86400 s) after the
// first, so only the extra fields decide the outcome. They end up in laterFields, which is where
// the key fields travel.
ReleaseStatement statementWith(QList<std::pair<QByteArray, QByteArray>> fields)
{
    return {"updates/yaodian", 8, 12, kIssued, kIssued + 86400, std::move(fields)};
}

// Generated on the first call and then shared by the whole run, so its id and public key agree
// between tests. The key differs from run to run, which is why expected values are derived from it
// and not written out. The returned reference stays valid to the end of the program, and
// SignatureCase relies on that.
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
// A third key that is trusted only where a test puts it into the memory as announced.
const SecretKey& stranger()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}

QByteArray idOf(const SecretKey& key)
{
    return au::verify::minisign::keyIdText(key.keyId());
}

// Keeps the order of the keys, so the comparisons below also pin the order in which a chain lists
// them.
QList<KeyId> idsOf(const QList<PublicKey>& keys)
{
    QList<KeyId> ids;
    for (const PublicKey& key : keys) {
        ids.append(key.keyId);
    }
    return ids;
}

// A statement that names a next key and retires none; retiring() below is the reverse.
KeyFields announcing(const SecretKey& key)
{
    return {key.publicKey(), std::nullopt};
}

KeyFields retiring(const SecretKey& key)
{
    return {std::nullopt, key.keyId()};
}

TEST(KeyFields, ReadAsWrittenAndWriteTheSameText)
{
    const ReleaseStatement statement =
        statementWith({{"next-key", next().publicKey().base64()}, {"retire-key", idOf(current())}, {"later", "1"}});
    const KeyFields fields = KeyFields::of(statement);
    EXPECT_EQ(fields.nextKey, next().publicKey());
    EXPECT_EQ(fields.retiredKey, current().keyId());
    // Starts with an unrelated field to show that writeInto() adds the key fields beside it and
    // leaves it alone.
    ReleaseStatement written = statementWith({{"later", "1"}});
    fields.writeInto(written);
    EXPECT_EQ(KeyFields::of(written), fields);
    EXPECT_EQ(ReleaseStatement::parse(written.format()), written);
    // Empty KeyFields take both key fields out again, and the unrelated field must be all that
    // remains.
    KeyFields{}.writeInto(written);
    EXPECT_EQ(written.laterFields, (QList<std::pair<QByteArray, QByteArray>>{{"later", "1"}}));
    EXPECT_EQ(au::verify::keyIdFromText(idOf(stranger())), stranger().keyId());
}

TEST(KeyFields, AFieldThatCannotBeReadRefusesTheStatement)
{
    // Each entry breaks one rule: text that is no key; a key of the right length whose leading
    // "RW", the minisign algorithm mark in Base64, is overwritten; an id in lower case; an id one
    // digit short; and 16 characters of which "G" is no hex digit.
    const QList<std::pair<QByteArray, QByteArray>> cases = {
        {"next-key", "RWQnotakey"},
        {"next-key", QByteArray(current().publicKey().base64()).replace(0, 2, "AA")},
        {"retire-key", idOf(current()).toLower()},
        {"retire-key", idOf(current()).chopped(1)},
        {"retire-key", "G123456789ABCDEF"},
    };
    for (const auto& field : cases) {
        SCOPED_TRACE(field.first.toStdString() + "=" + field.second.toStdString());
        try {
            static_cast<void>(KeyFields::of(statementWith({field})));
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const au::VerifyFailure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SIG-STATEMENT"));
            // The refusal has to name the field at fault, so that a reader knows which of the two
            // was unreadable.
            EXPECT_TRUE(failure.text().contains(QString::fromLatin1(field.first))) << failure.text().toStdString();
        }
    }
}

// A planned key change: the current key announces the next one, the next one signs and retires it.
TEST(KeyChain, AnAnnouncedKeyIsTrustedAndTheRetiredOneRefused)
{
    const KeyChain configured(current().publicKey(), {});
    EXPECT_EQ(idsOf(configured.trusted()), QList<KeyId>{current().keyId()});

    // after() takes the id of the key that signed and the fields of its statement, and returns the
    // memory to keep. The chain itself stays as it was, so each step builds a new KeyChain from
    // the result.
    const KeyMemory announced = configured.after(current().keyId(), announcing(next()));
    // The announcer's id is stored beside the key, because retiring the announcer later decides
    // what happens to this entry.
    EXPECT_EQ(announced.announced, (QList<AnnouncedKey>{{next().publicKey(), current().keyId()}}));
    const KeyChain both(current().publicKey(), announced);
    EXPECT_EQ(idsOf(both.trusted()), (QList<KeyId>{current().keyId(), next().keyId()}));
    // The same announcement again changes nothing.
    EXPECT_EQ(both.after(current().keyId(), announcing(next())), announced);

    // The next key signs this step, so its own entry survives the retirement of its announcer, but
    // the announcer is cleared to nullopt. The retired record holds the full public key besides
    // the two ids, as everTrusted() must still return a usable key.
    const KeyMemory retired = both.after(next().keyId(), retiring(current()));
    EXPECT_EQ(retired.retired, (QList<RetiredKey>{{current().keyId(), next().keyId(), current().publicKey()}}));
    EXPECT_EQ(retired.announced, (QList<AnnouncedKey>{{next().publicKey(), std::nullopt}}));
    const KeyChain after(current().publicKey(), retired);
    // The configured key is still current() here; its entry in the retired list outweighs the
    // configuration.
    EXPECT_EQ(idsOf(after.trusted()), QList<KeyId>{next().keyId()});
    // The record of the last install may still be signed with the retired key.
    EXPECT_EQ(idsOf(after.everTrusted()), (QList<KeyId>{next().keyId(), current().keyId()}));
    EXPECT_EQ(idsOf(after.forKeptRelease().trusted()), (QList<KeyId>{next().keyId(), current().keyId()}));
}

// A key that leaked may announce keys of whoever holds it; retiring it forgets them, but for the key
// whose release retires it.
TEST(KeyChain, RetiringAKeyForgetsWhatItAnnounced)
{
    const KeyChain chain(current().publicKey(), {{{next().publicKey(), current().keyId()}}, {}});
    // The holder of the leaked current key announces a key of its own; it replaces the earlier one.
    const KeyMemory taken = chain.after(current().keyId(), announcing(stranger()));
    // One announcer has one announced key at a time: next() is gone from the list, not kept beside
    // stranger().
    EXPECT_EQ(taken.announced, (QList<AnnouncedKey>{{stranger().publicKey(), current().keyId()}}));

    // The vendor's next key, announced before, retires the current key: the stranger goes with it.
    const KeyChain withBoth(
        current().publicKey(),
        {{{next().publicKey(), current().keyId()}, {stranger().publicKey(), current().keyId()}}, {}});
    // The two entries of one announcer were put into the memory by hand, since after() would have
    // kept only the later one. Both name current(), yet next() stays because it signs the
    // retirement.
    const KeyMemory retired = withBoth.after(next().keyId(), retiring(current()));
    EXPECT_EQ(idsOf(KeyChain(current().publicKey(), retired).trusted()), QList<KeyId>{next().keyId()});
}

TEST(KeyChain, ARetiredKeyIsNotTrustedAgainByAnAnnouncement)
{
    const KeyChain chain(current().publicKey(), {{}, {{next().keyId(), current().keyId(), next().publicKey()}}});
    // The announcement is passed over without an exception, and the memory comes back unchanged.
    EXPECT_EQ(chain.after(current().keyId(), announcing(next())), chain.memory());
    EXPECT_EQ(idsOf(chain.trusted()), QList<KeyId>{current().keyId()});
    // Nor as the configured key: public_key set back to a retired key by hand is refused as well.
    EXPECT_TRUE(KeyChain(next().publicKey(), chain.memory()).trusted().isEmpty());
}

TEST(KeyChain, AStatementThatRetiresItsOwnKeyIsRefused)
{
    const KeyChain chain(current().publicKey(), {});
    // The chain trusts only this one key, so accepting the statement would leave nothing that
    // could sign the next release.
    EXPECT_THROW(static_cast<void>(chain.after(current().keyId(), retiring(current()))), au::VerifyFailure);
}

// A key announced and retired before it signed anything is refused like any retired key.
TEST(KeyChain, AnAnnouncedKeyCanBeRetiredBeforeItSigns)
{
    const KeyChain announced(current().publicKey(), {{{next().publicKey(), current().keyId()}}, {}});
    const KeyMemory retired = announced.after(current().keyId(), retiring(next()));
    const KeyChain after(current().publicKey(), retired);
    EXPECT_EQ(idsOf(after.trusted()), QList<KeyId>{current().keyId()});
    // The record names the key that signed the retirement, here the same one that had made the
    // announcement.
    EXPECT_EQ(after.retired(next().keyId())->retiredBy, current().keyId());
}

// One signature checked against one chain. The signer is held by reference, which works because
// the key functions return objects that live as long as the program. With an empty code, words is
// not looked at.
struct SignatureCase {
    const char* label;
    const SecretKey& signer;
    KeyMemory memory;
    const char* code;  // empty: verifies
    const char* words; // in the refusal
};

class SignatureByChain : public ::testing::TestWithParam<SignatureCase> {};

// The configured key is current() in every case; only the signer and the memory vary. The
// signature itself is always genuine, so a refusal can come only from which keys the chain trusts.
TEST_P(SignatureByChain, VerifiesOnlyWithATrustedKey)
{
    const SignatureCase& c = GetParam();
    const QByteArray message = "the signed list";
    const auto signature = c.signer.sign(message, "autoupdate release");
    const KeyChain chain(current().publicKey(), c.memory);
    // Wrapped in QByteArray to compare the text, as comparing the bare pointers would compare
    // addresses.
    if (QByteArray(c.code).isEmpty()) {
        EXPECT_NO_THROW(au::verify::verifyWithChain(chain, signature, message));
        return;
    }
    try {
        au::verify::verifyWithChain(chain, signature, message);
        FAIL() << "verified";
    } catch (const au::VerifyFailure& failure) {
        EXPECT_EQ(failure.reasonCode().text(), QString::fromLatin1(c.code));
        EXPECT_TRUE(failure.text().contains(QString::fromLatin1(c.words))) << failure.text().toStdString();
    }
}

// The expected words follow the number of trusted keys: "the trusted key" when only current() is
// trusted, "a trusted key" when next() is announced as well. In the last case the signer is the
// configured key but also on the retired list, and the refusal must say so instead of calling it
// unknown. The labels become test names, so they have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureByChain,
    ::testing::Values(SignatureCase{"Configured", current(), {}, "", ""},
                      SignatureCase{"Announced", next(), {{{next().publicKey(), current().keyId()}}, {}}, "", ""},
                      SignatureCase{"NotAnnounced", next(), {}, "E-SIG-KEY", "not with the trusted key"},
                      SignatureCase{"NoneOfSeveral",
                                    stranger(),
                                    {{{next().publicKey(), current().keyId()}}, {}},
                                    "E-SIG-KEY",
                                    "not with a trusted key"},
                      SignatureCase{"Retired",
                                    current(),
                                    {{{next().publicKey(), std::nullopt}},
                                     {{current().keyId(), next().keyId(), current().publicKey()}}},
                                    "E-SIG-KEY",
                                    "retired"}),
    [](const auto& tested) { return std::string(tested.param.label); });

} // namespace
