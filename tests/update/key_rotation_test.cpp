// Keys that change, as a site meets them: a release signed with the current key announces the next one,
// a release of the next key retires the current one, and a retired key or a forged announcement changes
// nothing. Each release is signed with the real signing code at a chosen time.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update_fixture.h"
#include "verify/minisign.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace au::test {
namespace {

using verify::minisign::SecretKey;
using Fields = QList<std::pair<QByteArray, QByteArray>>;

const QString kState = QStringLiteral(".autoupdate-state");

const SecretKey& nextKey()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}

const SecretKey& forgerKey()
{
    static const SecretKey key = SecretKey::generate();
    return key;
}

QByteArray idOf(const SecretKey& key)
{
    return verify::minisign::keyIdText(key.keyId());
}

class KeyRotation : public UpdateTest {
protected:
    KeyRotation()
    {
        startServer();
        useDatabase(1, 4, "product.exe");
        writeDeployment(releaseKey().publicKey().base64());
        QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
    }

    void writeDeployment(const QByteArray& publicKey) const
    {
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\nrecheck_wait=0\r\npublic_key=" + publicKey + "\r\n");
    }

    // Release version of the product, signed with key an hour per version before now, so that each later
    // release is signed later, with the statement's later fields.
    void publish(int version, const SecretKey& key, const Fields& fields)
    {
        m_product.version(version, 4);
        m_product.file("bin/product.exe", "#!/bin/sh\necho product " + QByteArray::number(version) + "\n");
        m_product.manifest(QByteArray::number(version) + ".ini", {{"bin/product.exe", "BIN"}});
        verify::ReleaseStatement statement = m_product.statement();
        statement.issuedAt = QDateTime::currentSecsSinceEpoch() - (10 - version) * 3600;
        statement.laterFields = fields;
        m_product.signAs(key, statement);
    }

    [[nodiscard]] int installedVersion() const
    {
        return IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1);
    }

    [[nodiscard]] QByteArray state() const
    {
        return QFile::exists(appFile(kState)) ? readFile(appFile(kState)) : QByteArray("<none>");
    }

    // What a refusal must leave: every file of the installation (the state among them) and the database.
    struct Site {
        std::map<QString, QByteArray> files;
        QByteArray history;
        friend bool operator==(const Site&, const Site&) = default;
    };
    [[nodiscard]] Site siteNow()
    {
        return {ownersAndContents(m_root.path() + QStringLiteral("/app")), sql("select count(*) from version_log")};
    }

    void expectRefused(const char* code, const char* words)
    {
        const Site before = siteNow();
        EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 1) << m_out.toStdString();
        EXPECT_TRUE(m_err.contains(QStringLiteral("error: [%1] ").arg(QLatin1String(code)))) << m_err.toStdString();
        EXPECT_TRUE(m_err.contains(QLatin1String(words))) << m_err.toStdString();
        EXPECT_EQ(siteNow(), before);
    }

    void update()
    {
        ASSERT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0)
            << m_out.toStdString() << m_err.toStdString();
    }
};

// The planned change: release 2 of the current key announces the next key; release 3, signed with the
// next key, retires the current one and installs; from then on a release of the current key is refused,
// and the installation's own record of release 3 still verifies.
TEST_F(KeyRotation, AnAnnouncedKeySignsTheNextReleaseAndTheRetiredKeyIsRefused)
{
    publish(2, releaseKey(), {{"next-key", nextKey().publicKey().base64()}});
    update();
    EXPECT_EQ(installedVersion(), 2);
    EXPECT_EQ(state(), "key " + nextKey().publicKey().base64() + " announced-by " + idOf(releaseKey()) + "\n");

    publish(3, nextKey(), {{"retire-key", idOf(releaseKey())}});
    update();
    EXPECT_EQ(installedVersion(), 3);
    EXPECT_EQ(readFile(appFile(QStringLiteral("product.exe"))), "#!/bin/sh\necho product 3\n");
    EXPECT_EQ(state(), "key " + nextKey().publicKey().base64() + "\nretired " + idOf(releaseKey()) + " by " +
                           idOf(nextKey()) + " " + releaseKey().publicKey().base64() + "\n");
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0) << m_out.toStdString() << m_err.toStdString();

    // Whoever holds the old key now (it may have leaked) signs a release 4: refused, nothing changed.
    publish(4, releaseKey(), {});
    expectRefused("E-SIG-KEY", "retired");
    EXPECT_EQ(installedVersion(), 3);
    // The next key's own releases go on.
    publish(4, nextKey(), {{"retire-key", idOf(releaseKey())}});
    update();
    EXPECT_EQ(installedVersion(), 4);
}

// A key that was announced and then retired, before it ever signed a release that installed here, is
// refused like any retired key.
TEST_F(KeyRotation, AReleaseOfAnAnnouncedThenRetiredKeyIsRefused)
{
    publish(2, releaseKey(), {{"next-key", nextKey().publicKey().base64()}});
    update();
    publish(3, releaseKey(), {{"retire-key", idOf(nextKey())}});
    update();
    EXPECT_EQ(installedVersion(), 3);
    EXPECT_EQ(state(),
              "retired " + idOf(nextKey()) + " by " + idOf(releaseKey()) + " " + nextKey().publicKey().base64() + "\n");

    publish(4, nextKey(), {{"retire-key", idOf(releaseKey())}});
    expectRefused("E-SIG-KEY", "retired");
    EXPECT_EQ(installedVersion(), 3);
}

struct ForgedCase {
    const char* label;
    std::function<void(KeyRotation&)> forge;
    const char* code;
};

class ForgedAnnouncement : public KeyRotation, public ::testing::WithParamInterface<ForgedCase> {
public:
    using KeyRotation::publish;
    ProductFolder& product() { return m_product; }
};

// An announcement that the current key did not sign changes nothing: the release is refused, the state
// stays as it was, and the key it named is trusted no more than before.
TEST_P(ForgedAnnouncement, ChangesNothing)
{
    GetParam().forge(*this);
    expectRefused(GetParam().code, "");
    EXPECT_EQ(state(), "<none>");

    publish(3, forgerKey(), {});
    expectRefused("E-SIG-KEY", "not with the trusted key");
    EXPECT_EQ(installedVersion(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedAnnouncement,
    ::testing::Values(
        // Signed with a key of the forger's, naming that key as the next.
        ForgedCase{"SignedWithAnotherKey",
                   [](KeyRotation& rotation) {
                       static_cast<ForgedAnnouncement&>(rotation).publish(
                           2, forgerKey(), {{"next-key", forgerKey().publicKey().base64()}});
                   },
                   "E-SIG-KEY"},
        // The current key's signature, with the announcement written into its trusted comment afterwards.
        ForgedCase{"AddedToTheCurrentKeysSignature",
                   [](KeyRotation& rotation) {
                       auto& forged = static_cast<ForgedAnnouncement&>(rotation);
                       forged.publish(2, UpdateTest::releaseKey(), {});
                       const QString signature = forged.product().path("SHA256SUMS.minisig");
                       QByteArray text = readFile(signature);
                       const qsizetype end = text.indexOf('\n', text.indexOf("\ntrusted comment: ") + 1);
                       text.insert(end, " next-key=" + forgerKey().publicKey().base64());
                       writeFile(signature, text);
                   },
                   "E-SIG-BAD"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// A site that missed the announcement (it did not check while release 2 was on the server) refuses the
// next key's release until someone sets its public_key to the new key by hand; then it installs.
TEST_F(KeyRotation, ASiteThatMissedTheAnnouncementNeedsTheNewKeyByHand)
{
    publish(3, nextKey(), {{"retire-key", idOf(releaseKey())}});
    expectRefused("E-SIG-KEY", "not with the trusted key");

    writeDeployment(nextKey().publicKey().base64());
    update();
    EXPECT_EQ(installedVersion(), 3);
    // The retirement is remembered all the same, though this site never trusted the old key by then.
    EXPECT_EQ(state(), "retired " + idOf(releaseKey()) + " by " + idOf(nextKey()) + "\n");
}

} // namespace
} // namespace au::test
