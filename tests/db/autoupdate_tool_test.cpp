#include "common/gbk_text.h"
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/build_defaults.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace au {
namespace {

constexpr ScrambleKey kKey{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
constexpr char kKeyText[] = "1020304050607080";

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs a copy of the tool in a folder of its own, so that the autoupdate.ini beside it is the test's.
class AutoupdateToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_tool = m_folder.filePath(QStringLiteral("autoupdate-tool"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(AU_TOOL_PATH), m_tool));
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("AUTOUPDATE_SCRAMBLE_KEY"));
    }

    void setKeyInEnvironment(const QString& key)
    {
        m_environment.insert(QStringLiteral("AUTOUPDATE_SCRAMBLE_KEY"), key);
    }
    void writeIni(const QByteArray& content)
    {
        test::writeFile(m_folder.filePath(QStringLiteral("autoupdate.ini")), content);
    }

    ToolRun run(const QList<QByteArray>& arguments)
    {
        QStringList texts;
        for (const QByteArray& argument : arguments) {
            texts.append(QString::fromUtf8(argument));
        }
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(m_tool, texts);
        ToolRun result;
        if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "the tool did not finish: " << process.errorString().toStdString();
            return result;
        }
        result.exitCode = process.exitCode();
        result.output = process.readAllStandardOutput();
        result.errors = process.readAllStandardError();
        return result;
    }

private:
    QTemporaryDir m_folder;
    QString m_tool;
    QProcessEnvironment m_environment;
};

TEST_F(AutoupdateToolTest, ScramblesTheGbkBytesOfATerminalTextAndReadsThemBack)
{
    setKeyInEnvironment(QString::fromLatin1(kKeyText));
    for (const QString& text : {QStringLiteral("root"), QStringLiteral("数据库 zoror"), QStringLiteral("p@ss'w\"d")}) {
        SCOPED_TRACE(text.toStdString());
        const QByteArray expected = ScrambleText(encodeGbk(text), kKey);
        const ToolRun scrambled = run({"scramble", text.toUtf8()});
        EXPECT_EQ(scrambled.exitCode, 0) << scrambled.errors.toStdString();
        EXPECT_EQ(scrambled.output, expected + '\n');

        for (const QByteArray& hex : {expected, expected.toLower()}) {
            const ToolRun plain = run({"descramble", hex});
            EXPECT_EQ(plain.exitCode, 0) << plain.errors.toStdString();
            EXPECT_EQ(plain.output, text.toUtf8() + '\n');
        }
    }
}

TEST_F(AutoupdateToolTest, TakesTheKeyFromTheEnvironmentThenTheFileBesideItThenTheBuild)
{
    const ScrambleKey builtIn = parseScrambleKey(build_defaults::kScrambleKey).value();
    const ScrambleKey inFile{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

    EXPECT_EQ(run({"scramble", "user"}).output, ScrambleText("user", builtIn) + '\n');

    writeIni("[deployment]\r\nscramble_key=A1B2C3D4E5F60718\r\n");
    EXPECT_EQ(run({"scramble", "user"}).output, ScrambleText("user", inFile) + '\n');

    setKeyInEnvironment(QString::fromLatin1(kKeyText));
    EXPECT_EQ(run({"scramble", "user"}).output, ScrambleText("user", kKey) + '\n');
}

TEST_F(AutoupdateToolTest, RefusesWhatItCannotDoFaithfully)
{
    setKeyInEnvironment(QString::fromLatin1(kKeyText));
    struct Case {
        const char* label;
        QList<QByteArray> arguments;
        int exitCode;
        QByteArray output;
    };
    const Case cases[] = {
        {"help", {"--help"}, 0, "Usage: autoupdate-tool"},
        {"no command", {}, 2, ""},
        {"unknown command", {"encrypt", "x"}, 2, ""},
        {"no text", {"scramble"}, 2, ""},
        {"two texts", {"scramble", "a", "b"}, 2, ""},
        {"not GBK", {"scramble", QStringLiteral("\U0001F600").toUtf8()}, 1, ""},
        {"plain bytes not GBK", {"descramble", ScrambleText("\x81\x20", kKey)}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.output.startsWith(c.output)) << result.output.toStdString();
        if (c.exitCode == 2) {
            EXPECT_TRUE(result.errors.contains("Usage: autoupdate-tool"));
        }
    }

    setKeyInEnvironment(QStringLiteral("12345"));
    const ToolRun badKey = run({"scramble", "x"});
    EXPECT_EQ(badKey.exitCode, 1);
    EXPECT_TRUE(badKey.errors.contains("scramble_key")) << badKey.errors.toStdString();
}

} // namespace
} // namespace au
