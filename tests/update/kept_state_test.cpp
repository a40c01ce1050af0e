// The lines of the installation's kept state: read as the updater writes them, refused otherwise.
#include "common/error.h"
#include "signing/secret_key.h"
#include "update/check/kept_state.h"

#include <gtest/gtest.h>

namespace au {
namespace {

using verify::minisign::SecretKey;

// Round-trips a KeptState through format() and parse(), then feeds parse() malformed texts and
// checks the Failure each one raises. Both tests share two keys, each generated on first use and
// then kept for the life of the process. The keys differ from run to run, so expected texts are
// built from them instead of being written out.
const SecretKey& announcedKey()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}
const SecretKey& retiredKey()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}

QByteArray idOf(const SecretKey& key)
{
    return verify::minisign::keyIdText(key.keyId());
}

TEST(KeptState, ReadsWhatItWritesAndKeepsLaterLines)
{
    KeptState state;
    state.group = 4;
    // Each optional part occurs once present and once absent, the second key's id here and the
    // public key in the retired list, so both forms of each line make the round trip.
    state.keys.announced = {{announcedKey().publicKey(), retiredKey().keyId()}, {retiredKey().publicKey(), {}}};
    state.keys.retired = {{retiredKey().keyId(), announcedKey().keyId(), retiredKey().publicKey()},
                          {announcedKey().keyId(), retiredKey().keyId(), std::nullopt}};
    state.laterLines = {"cohort east 3"};
    const QByteArray text = state.format();
    EXPECT_TRUE(text.startsWith(QByteArray("group 4\nkey " + announcedKey().publicKey().base64() + " announced-by " +
                                           idOf(retiredKey()) + "\n")))
        << text.toStdString();
    EXPECT_EQ(KeptState::parse(text), state);
    // Comparing the text as well shows that order and spelling survive, the later line included.
    EXPECT_EQ(KeptState::parse(text).format(), text);
    // Line ends of a file edited elsewhere, and blank lines, read the same.
    QByteArray crlf = text;
    crlf.replace("\n", "\r\n");
    EXPECT_EQ(KeptState::parse(QByteArray("\n" + crlf + "\n")), state);
    EXPECT_EQ(KeptState::parse(""), KeptState());
}

TEST(KeptState, RefusesWhatTheUpdaterDoesNotWrite)
{
    const QByteArray key = announcedKey().publicKey().base64();
    const QByteArray id = idOf(retiredKey());
    const struct {
        QByteArray text;
        // Counted from 1 and naming the line at fault: for "group 0\ngroup 1\n" it is 2, the
        // repeat, not the first group.
        int line;
    } cases[] = {
        {"group 7\n", 1},
        {"group 0\ngroup 1\n", 2},
        {"group\n", 1},
        {"group 01\n", 1},
        {"key\n", 1},
        {"key RWQnotakey\n", 1},
        {"key " + key + " announced-by\n", 1},
        {"key " + key + " by " + id + "\n", 1},
        {"group 1\nretired " + id + "\n", 2},
        {"retired " + id + " by zz\n", 1},
        // A retired key written beside the id of another key.
        {"retired " + id + " by " + id + " " + key + "\n", 1},
        {"group  1\n", 1},
        {"Group 1\n", 1},
        {"group 1\tx\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            // Reaching the statement after this one means nothing was thrown, which fails the
            // case.
            static_cast<void>(KeptState::parse(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-STATE"));
            EXPECT_TRUE(failure.text().contains(QStringLiteral("(line %1: ").arg(c.line)))
                << failure.text().toStdString();
            EXPECT_TRUE(failure.text().contains(QStringLiteral(".autoupdate-state"))) << failure.text().toStdString();
        }
    }
}

} // namespace
} // namespace au
