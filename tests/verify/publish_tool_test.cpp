// autoupdate-publish run as a publisher runs it. Its product folders are checked the way the
// client checks them (the manifest's bytes, version.ini, the signed digest list) and with the
// reference tools minisign -V and sha256sum -c.

#include "harness/test_paths.h"
#include "process_runner.h"
#include "settings/ini_file.h"
#include "signing/secret_key.h"
#include "verify/minisign.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utime.h>

namespace {

namespace fs = std::filesystem;
using au::test::ProcessResult;

constexpr std::int64_t kFirstDate = 1700000000;  // 2023-11-14, UTC
constexpr std::int64_t kSecondDate = 1710000000; // 2024-03-09, UTC

QString text(const std::string& bytes)
{
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

class PublishTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.path().toStdString();
        const ProcessResult made = tool(
            {QStringLiteral("keygen"), QStringLiteral("-p"), path("key.pub"), QStringLiteral("-s"), path("key.key")});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }

    [[nodiscard]] QString path(const std::string& relative) const { return text((m_root / relative).native()); }

    static ProcessResult tool(const QStringList& arguments, const QByteArray& input = {})
    {
        return au::test::runProgram(QStringLiteral(AU_PUBLISH_TOOL), arguments, input);
    }

    // A file of the release folder, with a fixed modification time; the path is bytes, as on disk.
    void put(const std::string& relative, const QByteArray& bytes, std::int64_t date = kFirstDate) const
    {
        const fs::path file = m_root / "from" / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.constData(), bytes.size());
        const utimbuf times{static_cast<time_t>(date), static_cast<time_t>(date)};
        ASSERT_EQ(::utime(file.c_str(), &times), 0);
    }

    // A release as a publisher makes it; the product is the tests' "prod" unless extra names another.
    ProcessResult release(int version, const QStringList& extra = {}) const
    {
        QStringList product;
        if (!extra.contains(QStringLiteral("--product"))) {
            product = {QStringLiteral("--product"), QStringLiteral("prod")};
        }
        return tool(QStringList{QStringLiteral("release"), QStringLiteral("--from"), path("from"),
                                QStringLiteral("--to"), path("prod"), QStringLiteral("--version"),
                                QString::number(version), QStringLiteral("--key"), path("key.key")} +
                    product + extra);
    }

    [[nodiscard]] QByteArray product(const std::string& relative) const
    {
        std::ifstream in(m_root / "prod" / relative, std::ios::binary);
        EXPECT_TRUE(in.good()) << relative;
        return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // Every file of the product folder with its content, to show that a refused command changed nothing.
    [[nodiscard]] std::map<std::string, QByteArray> productSnapshot() const
    {
        std::map<std::string, QByteArray> files;
        if (!fs::exists(m_root / "prod")) {
            return files;
        }
        for (const auto& entry : fs::recursive_directory_iterator(m_root / "prod")) {
            const std::string relative = entry.path().lexically_relative(m_root / "prod").generic_string();
            files[relative] = entry.is_regular_file() ? product(relative) : QByteArray("<folder>");
        }
        return files;
    }

    // The client's check of the whole folder: SHA256SUMS is signed by the tool's key and names every
    // file with its digest; minisign and sha256sum agree.
    void expectSignedAndComplete(const QString& publicKeyFile = {}) const
    {
        const QString pub = publicKeyFile.isEmpty() ? path("key.pub") : publicKeyFile;
        const QByteArray sums = product("SHA256SUMS");
        auto check = au::verify::ReleaseCheck::fromFiles(au::test::readFile(pub), sums, product("SHA256SUMS.minisig"));
        ASSERT_NO_THROW(check.acceptIndex(product("RELEASE")));
        qsizetype files = 0;
        for (const auto& [relative, content] : productSnapshot()) {
            if (content == "<folder>" || relative == "SHA256SUMS" || relative == "SHA256SUMS.minisig") {
                continue;
            }
            ++files;
            EXPECT_NO_THROW(check.expectContent(QByteArray::fromStdString(relative), content)) << relative;
            if (relative != "RELEASE") {
                EXPECT_EQ(check.signedSize(QByteArray::fromStdString(relative)), content.size()) << relative;
            }
        }
        EXPECT_EQ(check.list().size(), files);
        // The statement names the product folder and version.ini's versions.
        ASSERT_TRUE(check.statement());
        EXPECT_EQ(check.statement()->product, m_product);
        EXPECT_EQ(check.statement()->softwareVersion, versionIni().readInteger("qmdatacont", "client_version", 1));
        EXPECT_EQ(check.statement()->dataVersion, versionIni().readInteger("qmdatacont", "database_version", 1));

        const ProcessResult minisign =
            au::test::runProgram(au::test::minisignProgram(), {QStringLiteral("-V"), QStringLiteral("-p"), pub,
                                                               QStringLiteral("-m"), path("prod/SHA256SUMS")});
        EXPECT_EQ(minisign.exitCode, 0) << minisign.err.toStdString();
        const ProcessResult sha256sum = au::test::runProgram(
            QStringLiteral("sha256sum"),
            {QStringLiteral("--check"), QStringLiteral("--strict"), QStringLiteral("SHA256SUMS")}, {}, path("prod"));
        EXPECT_EQ(sha256sum.exitCode, 0) << sha256sum.out.toStdString() << sha256sum.err.toStdString();
    }

    [[nodiscard]] au::IniFile versionIni() const { return au::IniFile(path("prod/version.ini")); }

    [[nodiscard]] au::verify::ReleaseStatement statement() const
    {
        const auto check = au::verify::ReleaseCheck::fromFiles(au::test::readFile(path("key.pub")),
                                                               product("SHA256SUMS"), product("SHA256SUMS.minisig"));
        return check.statement().value_or(au::verify::ReleaseStatement{});
    }

    QTemporaryDir m_dir;
    fs::path m_root;
    QByteArray m_product = "prod";
};

QByteArray date(std::int64_t secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
}

QByteArray section(int number, const QByteArray& name, const QByteArray& kind, qsizetype size, std::int64_t when)
{
    return "[file" + QByteArray::number(number) + "]\r\nName=" + name + "\r\ntype=" + kind +
           "\r\nSize=" + QByteArray::number(size) + "\r\nDate=" + date(when) + "\r\n";
}

TEST_F(PublishTool, KeygenWritesAMinisignKeyPairOnlyItsOwnerCanRead)
{
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path("key.key")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const auto key = au::verify::minisign::SecretKey::parse(au::test::readFile(path("key.key")));
    EXPECT_EQ(key.publicKey().base64(),
              au::verify::minisign::PublicKey::parse(au::test::readFile(path("key.pub"))).base64());

    const QByteArray before = au::test::readFile(path("key.key"));
    const QStringList again = {QStringLiteral("keygen"), QStringLiteral("-p"), path("key.pub"), QStringLiteral("-s"),
                               path("key.key")};
    const ProcessResult refused = tool(again);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("--force")) << refused.err.toStdString();
    EXPECT_EQ(au::test::readFile(path("key.key")), before);

    const ProcessResult forced = tool(QStringList{QStringLiteral("keygen"), QStringLiteral("--force")} + again.mid(1));
    EXPECT_EQ(forced.exitCode, 0) << forced.err.toStdString();
    EXPECT_TRUE(forced.out.contains("NOT protected by a password")) << forced.out.toStdString();
    EXPECT_TRUE(forced.out.contains("0600"));
    EXPECT_NE(au::test::readFile(path("key.key")), before);
}

TEST_F(PublishTool, CommandLineErrorsExitWithSixtyFourAndFailuresWithOne)
{
    const struct {
        QStringList arguments;
        int exitCode;
    } cases[] = {
        {{}, 64},
        {{QStringLiteral("publish")}, 64},
        {{QStringLiteral("keygen"), QStringLiteral("-p"), QStringLiteral("a.pub")}, 64},
        {{QStringLiteral("keygen"), QStringLiteral("-p")}, 64},
        {{QStringLiteral("release"), QStringLiteral("--from"), QStringLiteral("x"), QStringLiteral("--to"),
          QStringLiteral("y"), QStringLiteral("--key"), QStringLiteral("k")},
         64},
        {{QStringLiteral("release"), QStringLiteral("--from=x"), QStringLiteral("--to=y"), QStringLiteral("--key=k"),
          QStringLiteral("--version=5a")},
         64},
        {{QStringLiteral("release"), QStringLiteral("--from=x"), QStringLiteral("--to=y"), QStringLiteral("--key=k"),
          QStringLiteral("--version=0")},
         64},
        {{QStringLiteral("release"), QStringLiteral("--bogus")}, 64},
        // A rollout longer than a year, or not a number of days, is a mistake in the command.
        {{QStringLiteral("release"), QStringLiteral("--from=x"), QStringLiteral("--to=y"), QStringLiteral("--key=k"),
          QStringLiteral("--version=5"), QStringLiteral("--product=/p/"), QStringLiteral("--rollout-days=366")},
         64},
        {{QStringLiteral("release"), QStringLiteral("--from=x"), QStringLiteral("--to=y"), QStringLiteral("--key=k"),
          QStringLiteral("--version=5"), QStringLiteral("--product=/p/"), QStringLiteral("--rollout-days=7d")},
         64},
        {{QStringLiteral("rotate-key"), QStringLiteral("--key"), QStringLiteral("k")}, 64},
        {{QStringLiteral("sign"), QStringLiteral("--key"), QStringLiteral("k")}, 64},
        {{QStringLiteral("sign"), QStringLiteral("--key"), QStringLiteral("k"), QStringLiteral("a"),
          QStringLiteral("b")},
         64},
        {{QStringLiteral("--help")}, 0},
        {{QStringLiteral("sign"), QStringLiteral("--help")}, 0},
        {{QStringLiteral("sign"), QStringLiteral("--key"), QStringLiteral("/nonexistent/key"),
          QStringLiteral("--product"), QStringLiteral("x"), QStringLiteral("/tmp")},
         1},
        {{QStringLiteral("--version")}, 0},
        {{QStringLiteral("sign"), QStringLiteral("--key"), path("key.pub"), path("prod")}, 1},
    };
    for (const auto& c : cases) {
        const ProcessResult result = tool(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments.join(QLatin1Char(' ')).toStdString();
        if (c.exitCode == 0 && c.arguments.contains(QStringLiteral("--version"))) {
            EXPECT_TRUE(result.out.startsWith("autoupdate-publish ")) << result.out.toStdString();
        } else if (c.exitCode == 0) {
            EXPECT_TRUE(result.out.startsWith("Usage:")) << result.out.toStdString();
        } else {
            EXPECT_TRUE(result.err.startsWith("autoupdate-publish: ")) << result.err.toStdString();
        }
        if (c.exitCode == 1) {
            EXPECT_EQ(result.err.count('\n'), 1) << result.err.toStdString();
        }
    }
}

TEST_F(PublishTool, ReleaseLaysOutTheProductFolderAndSignsIt)
{
    put("prog.exe", "MZ program");
    put("Helper.dll", "MZ helper", kSecondDate);
    put("scripts/2.sql", "create table t (a int);");
    put("scripts/10.sql", "insert into t values (10);");
    put("data/a.dat", "data");
    au::test::writeFile(path("notes.txt"), "\xd0\xc2\xb0\xe6\xb1\xbe\r\n"); // GBK release notes
    const ProcessResult result = release(
        5, {QStringLiteral("--data-version"), QStringLiteral("10"), QStringLiteral("--notes"), path("notes.txt")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    EXPECT_EQ(product("bin/prog.exe"), QByteArray("MZ program"));
    EXPECT_EQ(product("bin/Helper.dll"), QByteArray("MZ helper"));
    EXPECT_EQ(product("scripts/2.sql"), QByteArray("create table t (a int);"));
    EXPECT_EQ(product("scripts/10.sql"), QByteArray("insert into t values (10);"));
    EXPECT_EQ(product("data/a.dat"), QByteArray("data"));
    EXPECT_EQ(product("bin/updatelog.txt"), QByteArray("\xd0\xc2\xb0\xe6\xb1\xbe\r\n"));
    // Program files first, then the scripts in the order of their numbers, then the other folders.
    EXPECT_EQ(product("log/5.ini"), section(1, "bin/Helper.dll", "BIN", 9, kSecondDate) +
                                        section(2, "bin/prog.exe", "BIN", 10, kFirstDate) +
                                        section(3, "data/a.dat", "data", 4, kFirstDate) +
                                        section(4, "scripts/2.sql", "SCRIPTS", 23, kFirstDate) +
                                        section(5, "scripts/10.sql", "SCRIPTS", 26, kFirstDate));
    EXPECT_EQ(versionIni().readInteger("qmdatacont", "client_version", -1), 5);
    EXPECT_EQ(versionIni().readInteger("qmdatacont", "database_version", -1), 10);
    EXPECT_TRUE(product("version.ini").contains("\r\nclient_version=5\r\n"));
    expectSignedAndComplete();
}

TEST_F(PublishTool, NextReleaseListsOnlyNewAndChangedFiles)
{
    put("prog.exe", "MZ program");
    put("Helper.dll", "MZ helper");
    put("scripts/2.sql", "create table t (a int);");
    ASSERT_EQ(release(5, {QStringLiteral("--data-version"), QStringLiteral("2")}).exitCode, 0);
    const QByteArray firstManifest = product("log/5.ini");

    put("prog.exe", "MZ program, mended", kSecondDate);
    put("Helper.dll", "MZ helper", kSecondDate); // touched, same content
    put("data/b.dat", "new", kSecondDate);
    const ProcessResult result = release(6);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    EXPECT_EQ(product("log/6.ini"),
              section(1, "bin/prog.exe", "BIN", 18, kSecondDate) + section(2, "data/b.dat", "data", 3, kSecondDate));
    EXPECT_EQ(product("log/5.ini"), firstManifest);
    EXPECT_EQ(product("bin/prog.exe"), QByteArray("MZ program, mended"));
    EXPECT_EQ(versionIni().readInteger("qmdatacont", "client_version", -1), 6);
    EXPECT_EQ(versionIni().readInteger("qmdatacont", "database_version", -1), 2); // kept without --data-version
    expectSignedAndComplete();

    const ProcessResult nothing = release(7);
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_TRUE(nothing.err.contains("nothing to release")) << nothing.err.toStdString();
}

TEST_F(PublishTool, FirstReleaseWithoutDataVersionStartsAtOne)
{
    put("prog.exe", "MZ");
    ASSERT_EQ(release(2).exitCode, 0);
    EXPECT_EQ(versionIni().readInteger("qmdatacont", "database_version", -1), 1);
    // A client at the default version 1 would never fetch a manifest 1.ini.
    EXPECT_EQ(release(1).exitCode, 1);
}

// Each refusal is tested on a folder that holds a good release 5 at data version 10, and must leave
// that folder exactly as it was.
struct Refusal {
    const char* label;
    std::vector<std::pair<std::string, QByteArray>> files; // added to the release folder
    int version;
    QStringList extra;
    const char* errorContains;
};

class PublishToolRefuses : public PublishTool, public ::testing::WithParamInterface<Refusal> {};

// More files than the clients' 16384-byte list of a manifest's sections can name.
std::vector<std::pair<std::string, QByteArray>> tooManyFiles()
{
    std::vector<std::pair<std::string, QByteArray>> files;
    for (int i = 0; i < 2000; ++i) {
        files.emplace_back("data/f" + std::to_string(i) + ".dat", QByteArray::number(i));
    }
    return files;
}

TEST_P(PublishToolRefuses, AndChangesNothing)
{
    put("prog.exe", "MZ");
    put("scripts/10.sql", "select 10;");
    ASSERT_EQ(release(5, {QStringLiteral("--data-version"), QStringLiteral("10")}).exitCode, 0);
    const auto before = productSnapshot();

    put("prog.exe", "MZ changed"); // so that only the refusal can stop the release
    for (const auto& [relative, bytes] : GetParam().files) {
        put(relative, bytes);
    }
    const ProcessResult result = release(GetParam().version, GetParam().extra);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains(GetParam().errorContains)) << result.err.toStdString();
    EXPECT_EQ(result.err.count('\n'), 1) << result.err.toStdString();
    EXPECT_EQ(productSnapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishToolRefuses,
    ::testing::Values(
        Refusal{"SameVersion", {}, 5, {}, "not newer than version 5"},
        Refusal{"LowerVersion", {}, 4, {}, "not newer than version 5"},
        Refusal{"NestedFolder", {{"data/sub/x.dat", "x"}}, 6, {}, "folder inside a sub-folder"},
        Refusal{"ScriptNotNamedByNumber", {{"scripts/update.sql", "x"}}, 6, {}, "named by its data version"},
        Refusal{"ScriptAboveTheDataVersion", {{"scripts/11.sql", "x"}}, 6, {}, "--data-version 11"},
        Refusal{"LowerDataVersion",
                {},
                6,
                {QStringLiteral("--data-version"), QStringLiteral("9")},
                "below data version 10"},
        Refusal{"BinFolder", {{"Bin/x.exe", "x"}}, 6, {}, "not in a bin folder"},
        Refusal{"LogFolder", {{"log/9.ini", "x"}}, 6, {}, "version manifests"},
        Refusal{"ReleaseNotesAsAProgramFile", {{"UpdateLog.txt", "x"}}, 6, {}, "--notes"},
        Refusal{"NamesOnlyCaseApart", {{"data/A.dat", "x"}, {"data/a.dat", "y"}}, 6, {}, "letter case"},
        Refusal{"BackslashInAName", {{"data/a\\b.dat", "x"}}, 6, {}, "backslash"},
        Refusal{"MoreFilesThanAManifestCanName", tooManyFiles(), 6, {}, "more than one release"},
        Refusal{
            "MissingNotes", {}, 6, {QStringLiteral("--notes"), QStringLiteral("/nonexistent/notes.txt")}, "notes.txt"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(PublishTool, NamesKeepTheirBytes)
{
    // A GBK name, which is not valid UTF-8, as the product's files are named on its Chinese systems.
    const std::string gbkName = "\xd0\xc2\xb0\xe6.dat";
    put("data/" + gbkName, "gbk");
    ASSERT_EQ(release(2).exitCode, 0);
    EXPECT_EQ(product("data/" + gbkName), QByteArray("gbk"));
    EXPECT_TRUE(product("log/2.ini").contains(QByteArray("Name=data/" + QByteArray::fromStdString(gbkName) + "\r\n")));
    EXPECT_TRUE(product("SHA256SUMS").contains(QByteArray("  data/" + QByteArray::fromStdString(gbkName) + "\n")));
    expectSignedAndComplete();
}

TEST_F(PublishTool, SignListsEveryFileAfterAChangeByHand)
{
    put("prog.exe", "MZ");
    ASSERT_EQ(release(2).exitCode, 0);
    au::test::writeFile(path("prod/bin/prog.exe"), "MZ patched by hand");
    au::test::writeFile(path("prod/deep/er/y.txt"), "deeper than a client fetches, listed all the same");
    au::test::writeFile(path("prod/new line\n.txt"), "escaped in the list");

    const ProcessResult result = tool({QStringLiteral("sign"), QStringLiteral("--key"), path("key.key"), path("prod")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("lists 6 files")) << result.out.toStdString();
    expectSignedAndComplete();

    // A folder set up by hand before its first release gets the manifest folder the client lists,
    // and a statement of versions 1.
    fs::create_directories(m_root / "empty");
    ASSERT_EQ(tool({QStringLiteral("sign"), QStringLiteral("--product"), QStringLiteral("empty"),
                    QStringLiteral("--key"), path("key.key"), path("empty")})
                  .exitCode,
              0);
    EXPECT_TRUE(fs::is_directory(m_root / "empty" / "log"));
}

TEST_F(PublishTool, KeyThatMinisignEncryptedAsksForItsPassword)
{
    const QString data = au::test::sourceDir() + QStringLiteral("/tests/verify/data/");
    put("prog.exe", "MZ");
    ASSERT_EQ(release(2).exitCode, 0);
    const QByteArray sums = product("SHA256SUMS");
    // The release was signed with another key, which announced none: --new-key says the change is meant.
    const QStringList sign = {QStringLiteral("sign"), QStringLiteral("--new-key"), QStringLiteral("--key"),
                              data + QStringLiteral("encrypted.key"), path("prod")};

    // Without a password the key stays locked and nothing is signed. (A wrong password costs a full
    // derivation at minisign's cost; the library's tests try those with a cheaper key.)
    const ProcessResult none = tool(sign);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains("no password was given")) << none.err.toStdString();
    EXPECT_EQ(product("SHA256SUMS"), sums);

    const ProcessResult right = tool(sign, "correct horse\n");
    ASSERT_EQ(right.exitCode, 0) << right.err.toStdString();
    EXPECT_TRUE(right.out.contains("DEE271E7DCE8ADA0")) << right.out.toStdString();
    expectSignedAndComplete(data + QStringLiteral("encrypted.pub"));
}

TEST_F(PublishTool, StatementExpiresAfterNinetyDaysOrWhenTold)
{
    put("prog.exe", "MZ");
    const std::int64_t before = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(release(2).exitCode, 0);
    const std::int64_t after = QDateTime::currentSecsSinceEpoch();
    EXPECT_GE(statement().expiresAt, before + 90 * 86400);
    EXPECT_LE(statement().expiresAt, after + 90 * 86400);
    // The signing time, which tells sites the newer of two releases.
    EXPECT_GE(statement().issuedAt, before);
    EXPECT_LE(statement().issuedAt, after);

    // A date some 200 days ahead: within the 400 days a statement may stay valid.
    const QDate ahead = QDateTime::currentDateTimeUtc().date().addDays(200);
    const std::int64_t aheadAt = QDateTime(ahead, QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    const struct {
        QString expires;
        std::int64_t fromNow; // 0: the absolute time below
        std::int64_t at;
    } cases[] = {
        {QStringLiteral("36h"), 36 * 3600, 0},
        {QStringLiteral("7d"), 7 * 86400, 0},
        {QStringLiteral("400d"), 400 * 86400, 0},
        {ahead.toString(Qt::ISODate), 0, aheadAt},
        {ahead.toString(Qt::ISODate) + QStringLiteral("T12:30:00Z"), 0, aheadAt + 45000},
    };
    for (const auto& c : cases) {
        const std::int64_t start = QDateTime::currentSecsSinceEpoch();
        const ProcessResult signedAgain = tool({QStringLiteral("sign"), QStringLiteral("--expires"), c.expires,
                                                QStringLiteral("--key"), path("key.key"), path("prod")});
        ASSERT_EQ(signedAgain.exitCode, 0) << signedAgain.err.toStdString();
        const std::int64_t expiresAt = statement().expiresAt;
        if (c.fromNow == 0) {
            EXPECT_EQ(expiresAt, c.at) << c.expires.toStdString();
        } else {
            EXPECT_GE(expiresAt, start + c.fromNow) << c.expires.toStdString();
            EXPECT_LE(expiresAt, QDateTime::currentSecsSinceEpoch() + c.fromNow) << c.expires.toStdString();
        }
        expectSignedAndComplete();
    }

    // A product folder named otherwise on the server than here: the statement names the whole folder as
    // sites set productdir, without its outer slashes.
    ASSERT_EQ(tool({QStringLiteral("sign"), QStringLiteral("--product"), QStringLiteral("/updates/yaodian/"),
                    QStringLiteral("--key"), path("key.key"), path("prod")})
                  .exitCode,
              0);
    m_product = "updates/yaodian";
    expectSignedAndComplete();

    // An expiry that is not one, or lies in the past, is a wrong command line and changes nothing.
    const auto snapshot = productSnapshot();
    // No statement is signed for longer than sites accept one: 400 days.
    for (const char* bad :
         {"0d", "90", "d", "-1d", "90m", "2020-01-01", "2031-02-30", "2031-05-01 12:00", "401d", "9999-01-01"}) {
        const ProcessResult refused =
            tool({QStringLiteral("sign"), QStringLiteral("--expires"), QString::fromLatin1(bad),
                  QStringLiteral("--key"), path("key.key"), path("prod")});
        EXPECT_EQ(refused.exitCode, 64) << bad;
        EXPECT_TRUE(refused.err.contains("--expires")) << refused.err.toStdString();
    }
    put("more.exe", "MZ more");
    EXPECT_EQ(release(3, {QStringLiteral("--expires"), QStringLiteral("yesterday")}).exitCode, 64);
    EXPECT_EQ(productSnapshot(), snapshot);
}

TEST_F(PublishTool, RenewSignsTheSameReleaseWithANewExpiry)
{
    put("prog.exe", "MZ");
    put("scripts/3.sql", "select 3;");
    ASSERT_EQ(release(2, {QStringLiteral("--data-version"), QStringLiteral("3"), QStringLiteral("--expires"),
                          QStringLiteral("2d")})
                  .exitCode,
              0);
    const auto released = productSnapshot();
    const au::verify::ReleaseStatement first = statement();

    const QDate ahead = QDateTime::currentDateTimeUtc().date().addDays(200);
    const ProcessResult renewed =
        tool({QStringLiteral("sign"), QStringLiteral("--renew"), QStringLiteral("--expires"),
              ahead.toString(Qt::ISODate), QStringLiteral("--key"), path("key.key"), path("prod")});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err.toStdString();
    EXPECT_TRUE(renewed.out.contains(QByteArray("expires " + ahead.toString(Qt::ISODate).toLatin1() + "T00:00:00Z")))
        << renewed.out.toStdString();
    // The same release, signed again now: a later signing time, the new expiry.
    au::verify::ReleaseStatement expected = first;
    expected.expiresAt = QDateTime(ahead, QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    expected.issuedAt = statement().issuedAt;
    EXPECT_GE(statement().issuedAt, first.issuedAt);
    EXPECT_EQ(statement(), expected);
    // Only the signature changed.
    auto now = productSnapshot();
    EXPECT_NE(now["SHA256SUMS.minisig"], released.at("SHA256SUMS.minisig"));
    now["SHA256SUMS.minisig"] = released.at("SHA256SUMS.minisig");
    EXPECT_EQ(now, released);
    expectSignedAndComplete();

    // A file changed since the release was signed: a renewal would sign what nobody released.
    au::test::writeFile(path("prod/scripts/3.sql"), "drop table t;");
    const auto changed = productSnapshot();
    const ProcessResult refused = tool(
        {QStringLiteral("sign"), QStringLiteral("--renew"), QStringLiteral("--key"), path("key.key"), path("prod")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("has changed since the release was signed")) << refused.err.toStdString();
    // Another key cannot renew a release it did not sign, and --renew keeps the product.
    ASSERT_EQ(tool({QStringLiteral("keygen"), QStringLiteral("-p"), path("other.pub"), QStringLiteral("-s"),
                    path("other.key")})
                  .exitCode,
              0);
    EXPECT_EQ(tool({QStringLiteral("sign"), QStringLiteral("--renew"), QStringLiteral("--key"), path("other.key"),
                    path("prod")})
                  .exitCode,
              1);
    EXPECT_EQ(tool({QStringLiteral("sign"), QStringLiteral("--renew"), QStringLiteral("--product"), QStringLiteral("x"),
                    QStringLiteral("--key"), path("key.key"), path("prod")})
                  .exitCode,
              64);
    EXPECT_EQ(productSnapshot(), changed);
}

} // namespace
