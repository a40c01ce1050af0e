/*
 * Checks how deployment settings are put together from built-in defaults, the site's
 * autoupdate.ini and AUTOUPDATE_ variables, and how mirror lists and byte rates are parsed.
 * Settings cases write the ini or fill the fixture's environment, call load and compare fields.
 * They load again after a change to see its effect, and a variable set earlier in a case stays in
 * force over an ini written later until it is cleared. Refusals from load and the mirror parser
 * follow one pattern: the call must throw au::Failure with the code E-SETTING and a text that
 * names the setting, and a normal return is recorded as a failure.
 */
#include "common/error.h"
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/build_defaults.h"
#include "update/deployment/deployment_settings.h"
#include "update/deployment/ftp_mirrors.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using au::DeploymentSettings;

// GoogleTest builds a new fixture for each test and each parameter, so an ini or a variable from
// one case cannot reach another. The folder is removed with the fixture.
class DeploymentSettingsTest : public ::testing::Test {
protected:
    // The trailing slash is needed: file names are appended directly, here and in the expected CA
    // path of the FTP TLS case.
    QString appDir() const { return m_dir.path() + QLatin1Char('/'); }
    // Adds nothing to the body, so a caller supplies the section header and the line ends itself.
    void writeIni(const QByteArray& body) { au::test::writeFile(appDir() + QStringLiteral("autoupdate.ini"), body); }
    QTemporaryDir m_dir;
    QProcessEnvironment m_env; // empty: the machine's own variables must not leak into the cases
};

// No ini is written here, so load has to take an absent file as "nothing set" and not as a
// failure.
TEST_F(DeploymentSettingsTest, BuiltInDefaultsWithoutFileOrEnvironment)
{
    const DeploymentSettings s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.ftpUser, au::build_defaults::kFtpUser);
    EXPECT_EQ(s.ftpPort, 21);
    EXPECT_FALSE(s.ftpPassive);
    EXPECT_EQ(s.ftpSessions, 4);
    EXPECT_EQ(s.defaultHost, au::build_defaults::kDefaultHost);
    // The built-in key is text while the loaded one is already parsed, so the text goes through
    // the same parser before the two are compared.
    EXPECT_EQ(s.scrambleKey, *au::parseScrambleKey(au::build_defaults::kScrambleKey));
}

TEST_F(DeploymentSettingsTest, FileIsReadAndTheEnvironmentWins)
{
    const au::ScrambleKey key = *au::parseScrambleKey("0102030405060708");
    // The key stands after the password it unscrambles, so the result must not depend on the order
    // of the lines. The section is spelled with a capital D here and in lower case in the other
    // cases; both have to be found.
    writeIni("[Deployment]\r\nftp_user=site\r\nftp_password=" + au::ScrambleText("s3cret", key) +
             "\r\nftp_port=2121\r\nftp_passive=1\r\ndefault_host=updates.site\r\npublic_key=RWQkey\r\n"
             "scramble_key=0102030405060708\r\n");
    DeploymentSettings s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.ftpUser, "site");
    EXPECT_EQ(s.ftpPassword, "s3cret"); // scrambled in the file
    EXPECT_EQ(s.ftpPort, 2121);
    EXPECT_TRUE(s.ftpPassive);
    EXPECT_EQ(s.defaultHost, "updates.site");
    EXPECT_EQ(s.publicKey, "RWQkey");

    // The port and passive values equal the built-in defaults. Reading 21 and false instead of the
    // file's 2121 and true shows that a variable wins even when it only restates a default.
    // ftp_user has no variable and must still come from the file.
    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QStringLiteral("plain"));
    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_PORT"), QStringLiteral("21"));
    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_PASSIVE"), QStringLiteral("0"));
    s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.ftpPassword, "plain"); // plain in the environment
    EXPECT_EQ(s.ftpPort, 21);
    EXPECT_FALSE(s.ftpPassive);
    EXPECT_EQ(s.ftpUser, "site");
}

// line is the whole ini line under test; setting is the name that the refusal has to contain.
struct UnusableCase {
    const char* line;
    const char* setting;
};

// GoogleTest finds this by argument-dependent lookup and prints the ini line for a parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* out)
{
    *out << c.line;
}

// Each line breaks one rule. For the key, 123 is too short, while 0102030405060G08 has the full 16
// characters and fails only on the G. A number with text after it, as in 30s, must be refused and
// not read as 30.
const UnusableCase kUnusableCases[] = {
    {"ftp_port=0", "ftp_port"},           {"ftp_port=70000", "ftp_port"},
    {"ftp_port=abc", "ftp_port"},         {"ftp_passive=2", "ftp_passive"},
    {"scramble_key=123", "scramble_key"}, {"scramble_key=0102030405060G08", "scramble_key"},
    {"ftp_sessions=0", "ftp_sessions"},   {"ftp_sessions=17", "ftp_sessions"},
    {"ftp_sessions=two", "ftp_sessions"}, {"ftp_timeout=0", "ftp_timeout"},
    {"ftp_timeout=3601", "ftp_timeout"},  {"ftp_timeout=30s", "ftp_timeout"},
};

// Takes WithParamInterface because the fixture already derives from testing::Test; TestWithParam
// would bring in a second Test base.
class UnusableValue : public DeploymentSettingsTest, public testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableValue, IsRefusedNamingTheSetting)
{
    const UnusableCase& c = GetParam();
    writeIni("[deployment]\r\n" + QByteArray(c.line) + "\r\n");
    // A try block instead of EXPECT_THROW, because the code and the text of the failure are
    // checked too. An exception of another type leaves the test body and GoogleTest reports it.
    try {
        (void)DeploymentSettings::load(appDir(), m_env);
        ADD_FAILURE() << c.line << " was accepted";
    } catch (const au::Failure& failure) {
        EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
        EXPECT_TRUE(failure.text().contains(QLatin1String(c.setting))) << failure.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, UnusableValue, testing::ValuesIn(kUnusableCases));

TEST_F(DeploymentSettingsTest, TheDatabaseConnectionsTimeOutAndTls)
{
    DeploymentSettings s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.database.ioTimeoutSeconds, 300U);
    EXPECT_EQ(s.migrationLockWait.count(), 600);
    EXPECT_EQ(s.recheckWait.count(), 3);
    EXPECT_EQ(s.ftpTimeout.count(), 30);
    EXPECT_FALSE(s.database.tls);
    EXPECT_TRUE(s.database.tlsVerify);

    // Adjacent literals join, so the file holds the single line db_tls_ca=/etc/site/ca.pem.
    // recheck_wait=0 is a valid value and must stay 0, not fall back to the default of 3.
    writeIni("[deployment]\r\nftp_timeout=7\r\nrecheck_wait=0\r\ndb_lock_wait=5\r\ndb_timeout=20\r\ndb_tls=1\r\ndb_tls_"
             "ca=/etc/site/"
             "ca.pem\r\ndb_tls_verify=0\r\n");
    s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.database.ioTimeoutSeconds, 20U);
    // The setting db_lock_wait arrives in the field migrationLockWait.
    EXPECT_EQ(s.migrationLockWait.count(), 5);
    EXPECT_EQ(s.recheckWait.count(), 0);
    EXPECT_EQ(s.ftpTimeout.count(), 7);
    EXPECT_TRUE(s.database.tls);
    EXPECT_EQ(s.database.tlsCaFile, "/etc/site/ca.pem");
    EXPECT_FALSE(s.database.tlsVerify);

    for (const char* line : {"db_timeout=-1", "db_timeout=soon", "db_tls=yes", "db_tls_verify=2", "db_lock_wait=-5",
                             "recheck_wait=-1", "recheck_wait=601"}) {
        writeIni("[deployment]\r\n" + QByteArray(line) + "\r\n");
        const QByteArray setting = QByteArray(line).split('=').front();
        try {
            (void)DeploymentSettings::load(appDir(), m_env);
            ADD_FAILURE() << line << " was accepted";
        } catch (const au::Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
            // The space after the name matters: db_tls is also the start of db_tls_verify, so
            // without it a refusal naming the wrong setting would pass for db_tls=yes.
            EXPECT_TRUE(failure.text().contains(QLatin1String(setting) + QLatin1Char(' '))) << failure.what();
        }
    }
}

TEST_F(DeploymentSettingsTest, FtpTlsSettings)
{
    using Mode = au::net::FtpTlsOptions::Mode;
    EXPECT_EQ(DeploymentSettings::load(appDir(), m_env).ftpTls.mode, Mode::Off);

    // The fingerprint as `openssl x509 -fingerprint -sha256` prints it; it is kept as bare lower-case hex.
    const QByteArray printed =
        "53:CB:A1:0C:E9:5D:B7:9E:C7:C1:6B:65:4C:1B:50:C3:B6:23:5A:D8:1E:B5:C3:64:9F:D3:58:6B:77:2E:0C:D5";
    // Explicit is capitalised here and the variable below uses lower-case required, so both
    // spellings of a mode have to be read. The relative CA path must come back joined to the site
    // folder, whereas the absolute one from the environment stays as written.
    writeIni("[deployment]\r\nftp_tls=Explicit\r\nftp_tls_ca=certs/site-ca.pem\r\nftp_tls_fingerprint=" + printed +
             "\r\n");
    DeploymentSettings s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.ftpTls.mode, Mode::Explicit);
    EXPECT_EQ(s.ftpTls.caFile, appDir() + QStringLiteral("certs/site-ca.pem"));
    // The 32 colon-separated pairs become 64 hex digits. printed is const and toLower returns a
    // copy, so the original form remains for the later steps.
    EXPECT_EQ(s.ftpTls.fingerprint, printed.toLower().replace(":", ""));

    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_TLS"), QStringLiteral("required"));
    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_TLS_CA"), QStringLiteral("/etc/site/ca.pem"));
    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_TLS_FINGERPRINT"),
                 QString::fromLatin1(printed.toLower().replace(":", "")));
    s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.ftpTls.mode, Mode::Required);
    EXPECT_EQ(s.ftpTls.caFile, QStringLiteral("/etc/site/ca.pem"));
    EXPECT_EQ(s.ftpTls.fingerprint, printed.toLower().replace(":", ""));

    // The whole line that openssl prints, as a site copies it.
    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_TLS_FINGERPRINT"),
                 QStringLiteral("sha256 Fingerprint=") + QString::fromLatin1(printed));
    EXPECT_EQ(DeploymentSettings::load(appDir(), m_env).ftpTls.fingerprint, printed.toLower().replace(":", ""));

    // Each fingerprint fails for a different reason: three bytes are too few, 64 times g has the
    // right length but is not hex, and the last has a valid value behind the label of another
    // digest. ftp_tls takes words, so 1 is refused although db_tls accepts it.
    const QByteArray refused[] = {"ftp_tls=implicit", "ftp_tls=1", "ftp_tls_fingerprint=53:CB:A1",
                                  "ftp_tls_fingerprint=" + QByteArray(64, 'g'),
                                  "ftp_tls_fingerprint=SHA1 Fingerprint=" + printed};
    // The valid variables set above win over the file and would hide the bad lines written below.
    m_env.clear();
    for (const QByteArray& line : refused) {
        writeIni("[deployment]\r\n" + line + "\r\n");
        try {
            (void)DeploymentSettings::load(appDir(), m_env);
            ADD_FAILURE() << line.toStdString() << " was accepted";
        } catch (const au::Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
            // Cuts at the first equals sign; the line with the SHA1 label contains two.
            EXPECT_TRUE(failure.text().contains(QString::fromLatin1(line.left(line.indexOf('='))))) << failure.what();
        }
    }
}

// The forms people copy into ftp_mirrors, each read as one mirror; what a mirror leaves out stays empty
// and is the primary's.
struct MirrorCase {
    const char* text;
    const char* host;
    int port; // 0: none given
    const char* productDir;
    const char* user; // nullptr: the primary's account
    bool tls;
};

// Shows the mirror's text as the parameter in test output.
void PrintTo(const MirrorCase& c, std::ostream* out)
{
    *out << c.text;
}

const MirrorCase kMirrorCases[] = {
    {"mirror.example.com", "mirror.example.com", 0, "", nullptr, false},
    {"mirror.example.com:2121", "mirror.example.com", 2121, "", nullptr, false},
    {"10.0.0.7/pub/yaodian", "10.0.0.7", 0, "/pub/yaodian/", nullptr, false},
    {"10.0.0.7:21/pub/yaodian/", "10.0.0.7", 21, "/pub/yaodian/", nullptr, false},
    {"ftp://mirror.example.com/", "mirror.example.com", 0, "", nullptr, false},
    {"FTP://site-2@mirror.example.com:990/qm%20xt/", "mirror.example.com", 990, "/qm xt/", "site-2", false},
    {"ftps://mirror_b.example.com/pub", "mirror_b.example.com", 0, "/pub/", nullptr, true},
    {"ftps://me%40corp@[fd00::7]:2121/p/", "fd00::7", 2121, "/p/", "me@corp", true},
    {"[::1]", "::1", 0, "", nullptr, false},
};

// parseFtpMirrors works on the text alone, so this needs neither the settings folder nor the
// environment.
class MirrorForm : public testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorForm, IsReadAsOneMirror)
{
    const MirrorCase& c = GetParam();
    const QList<au::FtpMirror> mirrors = au::parseFtpMirrors(c.text);
    // Has to stop the test on a mismatch, as front() on an empty list is undefined.
    ASSERT_EQ(mirrors.size(), 1);
    const au::FtpMirror& m = mirrors.front();
    EXPECT_EQ(m.host, c.host);
    // 0 can stand for "no port" because the parser refuses an explicit port of 0, as a later test
    // checks.
    EXPECT_EQ(m.port.value_or(0), c.port);
    EXPECT_EQ(m.productDir, c.productDir);
    EXPECT_EQ(m.user.has_value(), c.user != nullptr);
    // A failed EXPECT above does not end the test, so the optional is checked again before it is
    // read.
    if (c.user != nullptr && m.user) {
        EXPECT_EQ(*m.user, c.user);
    }
    EXPECT_EQ(m.tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(Forms, MirrorForm, testing::ValuesIn(kMirrorCases));

TEST(FtpMirrors, CommasAndBlanksSeparateThemInOrder)
{
    // Mixes a leading blank, a comma with a blank, a tab and a doubled comma; empty pieces between
    // separators must not become mirrors.
    const QList<au::FtpMirror> mirrors = au::parseFtpMirrors(" a.example, b.example:2121\tftp://c.example/x ,, ");
    ASSERT_EQ(mirrors.size(), 3);
    EXPECT_EQ(mirrors[0].host, "a.example");
    EXPECT_EQ(mirrors[1].port, 2121);
    EXPECT_EQ(mirrors[2].productDir, "/x/");
    EXPECT_TRUE(au::parseFtpMirrors("").isEmpty());
    EXPECT_TRUE(au::parseFtpMirrors(" , ").isEmpty());
}

TEST(FtpMirrors, AnEntryThatCannotBeUsedIsRefusedByName)
{
    for (const char* entry :
         {"http://mirror.example", "mirror.example:0", "mirror.example:65536", "mirror.example:", "mirror.example:21x",
          "@mirror.example", "ftp://user:pw@mirror.example", "[::1", "[::1]x", "[zz]", "mir?ror.example", "ftp:///pub",
          "https://site@web.example/p/", "file://stick/media/usb/", "file:relative/"}) {
        // A usable entry comes first, so one good mirror must not rescue the list, and the refusal
        // has to quote the entry that is wrong.
        try {
            (void)au::parseFtpMirrors(QByteArray(QByteArray("good.example, ") + entry));
            ADD_FAILURE() << entry << " was accepted";
        } catch (const au::Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
            EXPECT_TRUE(failure.text().contains(QLatin1String("ftp_mirrors"))) << failure.what();
            EXPECT_TRUE(failure.text().contains(QString::fromLatin1(entry))) << failure.what();
        }
    }
    // The password of a mirror never stands in the list in clear, and the refusal does not repeat it
    // beyond the entry the site wrote.
    try {
        (void)au::parseFtpMirrors("ftp://user:pw@mirror.example");
        ADD_FAILURE() << "a password in the list was accepted";
    } catch (const au::Failure& failure) {
        EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
        // The refusal must point to the numbered setting where a mirror's password belongs.
        EXPECT_TRUE(failure.text().contains(QLatin1String("ftp_mirror_password_"))) << failure.what();
    }
}

// A mirror with a user of its own takes its own password, scrambled in the file and plain in the
// environment as ftp_password is; the others log in with the primary's account.
TEST_F(DeploymentSettingsTest, MirrorsWithTheirOwnAccountsAndCertificates)
{
    const au::ScrambleKey key = *au::parseScrambleKey("0102030405060708");
    // 64 lower-case hex digits are already in the form in which fingerprints are kept, so the pin
    // can be compared unchanged.
    const QByteArray pin(64, 'a');
    // The numbers in the setting names count the entries of ftp_mirrors from 1, so the suffix _2
    // belongs to far.example, which is ftpMirrors[1] below.
    writeIni("[deployment]\r\nscramble_key=0102030405060708\r\nftp_mirrors=backup.example, "
             "ftps://site7@far.example:2121/pub/yaodian\r\nftp_mirror_password_2=" +
             au::ScrambleText("m1rror", key) + "\r\nftp_mirror_tls_fingerprint_2=" + pin + "\r\n");
    DeploymentSettings s = DeploymentSettings::load(appDir(), m_env);
    ASSERT_EQ(s.ftpMirrors.size(), 2);
    // The file has no numbered settings for the first entry, so its password and pin stay empty.
    EXPECT_FALSE(s.ftpMirrors[0].user.has_value());
    EXPECT_TRUE(s.ftpMirrors[0].password.isEmpty());
    EXPECT_TRUE(s.ftpMirrors[0].tlsFingerprint.isEmpty());
    EXPECT_EQ(s.ftpMirrors[1].user, QByteArray("site7"));
    EXPECT_EQ(s.ftpMirrors[1].password, "m1rror");
    EXPECT_EQ(s.ftpMirrors[1].tlsFingerprint, pin);

    m_env.insert(QStringLiteral("AUTOUPDATE_FTP_MIRROR_PASSWORD_2"), QStringLiteral("plain"));
    s = DeploymentSettings::load(appDir(), m_env);
    EXPECT_EQ(s.ftpMirrors[1].password, "plain");

    // A password for a mirror that logs in with the primary's account, and a pin that is no fingerprint.
    m_env.clear();
    // The line at fault is the last in each case; the ones before it only supply a valid mirror
    // for it to refer to.
    for (const QByteArray& lines : {QByteArray("ftp_mirrors=backup.example\r\nftp_mirror_password_1=00ff"),
                                    QByteArray("ftp_mirrors=backup.example\r\nftp_mirror_tls_fingerprint_1=ab:cd"),
                                    QByteArray("ftp_mirrors=http://backup.example")}) {
        writeIni("[deployment]\r\n" + lines + "\r\n");
        try {
            (void)DeploymentSettings::load(appDir(), m_env);
            ADD_FAILURE() << lines.toStdString() << " was accepted";
        } catch (const au::Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
            // Takes the name of the setting from the last line. For the first case this gives
            // ftp_mirror_password_1, for the one-line case ftp_mirrors.
            const QByteArray last = lines.split('\n').last();
            EXPECT_TRUE(failure.text().contains(QString::fromLatin1(last.left(last.indexOf('='))))) << failure.what();
        }
    }
}

struct RateCase {
    const char* text;
    // Empty when the text must be refused, which keeps a refusal apart from a valid rate of 0.
    std::optional<std::int64_t> rate;
};

// The quotes make the empty text and blanks visible in test output.
void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

// As curl's --limit-rate reads its argument: suffixes count in powers of 1024.
const RateCase kRateCases[] = {
    {"0", 0},
    {"1", 1},
    {"500k", 500 * 1024},
    {"500K", 500 * 1024},
    {"2M", 2 * 1024 * 1024},
    {"2m", 2 * 1024 * 1024},
    {"1G", 1024LL * 1024 * 1024},
    {"0k", 0},
    {"9223372036854775807", 9223372036854775807LL},
    {"8589934591G", 8589934591LL * 1024 * 1024 * 1024},
    {"8589934592G", std::nullopt}, // past 63 bits
    {"9223372036854775808", std::nullopt},
    {"", std::nullopt},
    {"k", std::nullopt},
    {"-1", std::nullopt},
    {"+5", std::nullopt},
    {"1.5M", std::nullopt},
    {"2 M", std::nullopt},
    {"2MB", std::nullopt},
    {"2T", std::nullopt},
    {"0x10", std::nullopt},
};

// The upper limit is met exactly: 8589934591G is (2^33 - 1) * 2^30 = 2^63 - 2^30 and fits, while
// 8589934592G is 2^63, one more than std::int64_t can hold.
class ByteRate : public testing::TestWithParam<RateCase> {};

TEST_P(ByteRate, ReadsAsCurlsLimitRate)
{
    // The parser reports bad text by an empty result; the exception for a bad max_rate comes from
    // load, as the next test checks.
    EXPECT_EQ(au::parseByteRate(GetParam().text), GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Texts, ByteRate, testing::ValuesIn(kRateCases));

TEST_F(DeploymentSettingsTest, MaxRateCapsNothingUnlessSet)
{
    EXPECT_EQ(DeploymentSettings::load(appDir(), m_env).maxRate, 0);
    // Blanks around the value in the file are dropped, giving 300 * 1024 = 307200, though a blank
    // inside a rate, as in "2 M", is refused by the parser.
    writeIni("[deployment]\r\nmax_rate= 300k \r\n");
    EXPECT_EQ(DeploymentSettings::load(appDir(), m_env).maxRate, 300 * 1024);
    m_env.insert(QStringLiteral("AUTOUPDATE_MAX_RATE"), QStringLiteral("1M"));
    EXPECT_EQ(DeploymentSettings::load(appDir(), m_env).maxRate, 1024 * 1024);
    // The file still holds the valid 300k, so these cases also show that a bad variable is not
    // passed over in favour of the file. A variable that is set but empty counts as bad, not as
    // unset.
    for (const char* value : {"fast", "1.5M", "-1", ""}) {
        m_env.insert(QStringLiteral("AUTOUPDATE_MAX_RATE"), QString::fromLatin1(value));
        try {
            (void)DeploymentSettings::load(appDir(), m_env);
            ADD_FAILURE() << value << " was accepted";
        } catch (const au::Failure& failure) {
            EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SETTING")) << failure.what();
            // The text has to begin with the variable's name, so that the site looks in the
            // environment and not in the ini, which also sets max_rate.
            EXPECT_TRUE(failure.text().startsWith(
                QStringLiteral("the environment variable AUTOUPDATE_MAX_RATE: The setting max_rate must be")))
                << failure.what();
        }
    }
}

} // namespace
