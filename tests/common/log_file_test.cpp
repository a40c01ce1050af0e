#include "common/log_file.h"
#include "harness/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <grp.h>

namespace au::test {
namespace {

Q_LOGGING_CATEGORY(lcTest, "autoupdate.test")
Q_LOGGING_CATEGORY(lcQtLike, "qt.test")

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    [[nodiscard]] QString logPath(const QString& suffix = {}) const
    {
        return m_folder.filePath(QStringLiteral("autoupdate.log") + suffix);
    }
    [[nodiscard]] QStringList logLines(const QString& suffix = {}) const
    {
        return QString::fromUtf8(readFile(logPath(suffix))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir m_folder;
};

TEST_F(LogFileTest, LineCarriesTimeLevelCategoryAndText)
{
    {
        const LogFile log(m_folder.path(), false);
        EXPECT_TRUE(log.writing());
        EXPECT_EQ(log.path(), logPath());
        qCInfo(lcTest) << "connected to" << 21;
        qCWarning(lcTest, "row %s failed", "bin/prog.exe");
    }
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )"));
    for (const QString& line : lines) {
        EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
    }
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" info autoupdate.test: connected to 21"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" warning autoupdate.test: row bin/prog.exe failed")))
        << lines[1].toStdString();
}

struct LineCase {
    const char* name;
    QtMsgType type;
    const char* text;
    const char* expected;
};

const LineCase kLineCases[] = {
    {"plain", QtInfoMsg, "220 ready", "2026-12-15T09:30:53.123+08:00 info autoupdate.ftp: 220 ready"},
    {"multi_line", QtWarningMsg, "230-Welcome\r\n230 Logged in",
     "2026-12-15T09:30:53.123+08:00 warning autoupdate.ftp: 230-Welcome\\r\\n230 Logged in"},
    // A server's text can never begin a line of its own, nor hide one with a carriage return.
    {"server_line", QtInfoMsg, "550 no\n\techo evil >> ~/.bashrc\rX\x1b[2J\x7f",
     "2026-12-15T09:30:53.123+08:00 info autoupdate.ftp: 550 no\\n\\techo evil >> ~/.bashrc\\rX\\x1b[2J\\x7f"},
    {"debug", QtDebugMsg, "", "2026-12-15T09:30:53.123+08:00 debug autoupdate.ftp: "},
    {"critical", QtCriticalMsg, "x", "2026-12-15T09:30:53.123+08:00 critical autoupdate.ftp: x"},
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLine, Formats)
{
    const LineCase& c = GetParam();
    const QDateTime time(QDate(2026, 12, 15), QTime(9, 30, 53, 123), Qt::OffsetFromUTC, 8 * 3600);
    EXPECT_EQ(logLine(time, c.type, "autoupdate.ftp", QString::fromUtf8(c.text)), QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LogFileTest, EachRunAppends)
{
    for (int run = 1; run <= 2; ++run) {
        const LogFile log(m_folder.path(), false);
        qCInfo(lcTest) << "run" << run;
    }
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("run 1")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("run 2")));
}

// Lines of a known size, numbered, so that what the files hold can be checked as one sequence.
TEST_F(LogFileTest, RotatesAtOneMebibyteAndKeepsThree)
{
    const QString padding(1000, QLatin1Char('x'));
    constexpr int kLines = 5000; // about 5 MiB: four rotations and more
    {
        const LogFile log(m_folder.path(), false);
        for (int i = 0; i < kLines; ++i) {
            qCInfo(lcTest, "line %05d %s", i, qPrintable(padding));
        }
    }

    EXPECT_FALSE(QFile::exists(logPath(QStringLiteral(".4"))));
    QList<int> numbers;
    for (const QString& suffix :
         {QStringLiteral(".3"), QStringLiteral(".2"), QStringLiteral(".1"), QStringLiteral("")}) {
        const qint64 size = QFileInfo(logPath(suffix)).size();
        EXPECT_LE(size, LogFile::kRotateBytes) << suffix.toStdString();
        // A rotated file was filled up to the limit: the next line did not fit any more.
        if (!suffix.isEmpty()) {
            EXPECT_GT(size, LogFile::kRotateBytes - 1100) << suffix.toStdString();
        }
        for (const QString& line : logLines(suffix)) {
            const qsizetype at = line.indexOf(QStringLiteral("line "));
            ASSERT_GE(at, 0);
            numbers.append(line.mid(at + 5, 5).toInt());
        }
    }
    // The newest lines are kept, in order and without a gap, and the oldest went with the fourth file.
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_EQ(numbers.last(), kLines - 1);
    EXPECT_GT(numbers.first(), 0);
    for (qsizetype i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    }
}

TEST_F(LogFileTest, FullLogOfAnEarlierRunIsRotatedFirst)
{
    writeFile(logPath(), QByteArray(LogFile::kRotateBytes - 10, 'o') + '\n');
    writeFile(logPath(QStringLiteral(".1")), "older\n");
    {
        const LogFile log(m_folder.path(), false);
        qCInfo(lcTest) << "new run";
    }
    EXPECT_EQ(logLines().size(), 1);
    EXPECT_EQ(QFileInfo(logPath(QStringLiteral(".1"))).size(), LogFile::kRotateBytes - 9);
    EXPECT_EQ(readFile(logPath(QStringLiteral(".2"))), QByteArray("older\n"));
}

struct UnwritableCase {
    const char* name;
    const char* file;      // a file made below the test folder first, or null
    const char* folder;    // a folder made below the test folder first, or null
    const char* logFolder; // the log's folder, below the test folder
};

const UnwritableCase kUnwritable[] = {
    {"missing_folder", nullptr, nullptr, "gone"},
    {"folder_is_a_file", "file", nullptr, "file"},
    {"log_is_a_folder", nullptr, "autoupdate.log", "."},
};

void PrintTo(const UnwritableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnwritableLog : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableLog, MeansNoLogAndNoFailure)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const UnwritableCase& c = GetParam();
    if (c.file != nullptr) {
        writeFile(folder.filePath(QString::fromUtf8(c.file)), "x");
    }
    if (c.folder != nullptr) {
        ASSERT_TRUE(QDir(folder.path()).mkdir(QString::fromUtf8(c.folder)));
    }
    const QString logFolder = folder.filePath(QString::fromUtf8(c.logFolder));
    {
        const LogFile log(logFolder, false);
        EXPECT_FALSE(log.writing());
        qCInfo(lcTest) << "nowhere to go";
        qCWarning(lcTest) << "still nowhere";
    }
    EXPECT_FALSE(QFileInfo(logFolder + QStringLiteral("/autoupdate.log")).isFile());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableLog, ::testing::ValuesIn(kUnwritable),
                         [](const auto& test) { return std::string(test.param.name); });

// Root writes into any folder, so a read-only folder stops only other users.
TEST_F(LogFileTest, ReadOnlyFolderMeansNoLog)
{
    if (::geteuid() == 0) {
        return; // root writes into a read-only folder: ReadOnlyFolderMeansNoLogForAnUnprivilegedChild shows it
    }
    ASSERT_TRUE(QFile::setPermissions(m_folder.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    {
        const LogFile log(m_folder.path(), false);
        EXPECT_FALSE(log.writing());
        qCInfo(lcTest) << "nowhere to go";
    }
    ASSERT_TRUE(QFile::setPermissions(m_folder.path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    EXPECT_FALSE(QFile::exists(logPath()));
}

// A local user who can write the installation puts a link, or a file of their own, at autoupdate.log:
// the log takes no line, and the file behind the link keeps its content, owner and bits.
TEST_F(LogFileTest, ALinkOrAnotherUsersFileAtTheLogGetsNoLine)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString decoy = outside.filePath(QStringLiteral("profile"));
    writeFile(decoy, "export PATH=/usr/bin\n");
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(decoy).constData(), &before), 0);

    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"link to a file", [&] { ASSERT_TRUE(QFile::link(decoy, logPath())); }},
        {"link to nothing yet", [&] { ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("new")), logPath())); }},
        {"another user's file",
         [&] {
             writeFile(logPath(), "");
             ASSERT_EQ(::chown(QFile::encodeName(logPath()).constData(), ::geteuid() + 1, ::getegid()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's file" && ::geteuid() != 0) {
            continue; // only root can give a file away
        }
        QFile::remove(logPath());
        c.plant();
        {
            const LogFile log(m_folder.path(), false);
            EXPECT_FALSE(log.writing());
            qCWarning(lcTest) << "a line\n\tfrom a server";
        }
        EXPECT_EQ(readFile(decoy), "export PATH=/usr/bin\n");
        EXPECT_FALSE(QFileInfo::exists(outside.filePath(QStringLiteral("new"))));
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(decoy).constData(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        QFileInfo planted(logPath());
        EXPECT_TRUE(planted.isSymLink() || planted.size() == 0);
    }
}

TEST_F(LogFileTest, SecretIsNeverWritten)
{
    testing::internal::CaptureStderr();
    {
        const LogFile log(m_folder.path(), true);
        LogFile::addSecret(QStringLiteral("s3cr3t-pw"));
        LogFile::addSecret(QString());
        qCInfo(lcTest) << "530 Login incorrect for s3cr3t-pw";
        qWarning() << "a library repeats s3cr3t-pw";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const QByteArray log = readFile(logPath());
    EXPECT_FALSE(log.contains("s3cr3t-pw")) << log.toStdString();
    EXPECT_TRUE(log.contains("530 Login incorrect for ****"));
    EXPECT_TRUE(log.contains("a library repeats ****"));
    EXPECT_EQ(err.find("s3cr3t-pw"), std::string::npos) << err;
    EXPECT_NE(err.find("530 Login incorrect for ****"), std::string::npos) << err;
}

TEST_F(LogFileTest, VerboseCopiesLinesToStandardError)
{
    for (const bool verbose : {false, true}) {
        testing::internal::CaptureStderr();
        {
            const LogFile log(m_folder.path(), verbose);
            qCInfo(lcTest) << "verbose" << verbose;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("info autoupdate.test: verbose false"), std::string::npos) << err;
        if (verbose) {
            EXPECT_NE(err.find("info autoupdate.test: verbose true"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(logLines().size(), 2);
}

// Qt's own warnings help support too and still reach the error stream; its chatter stays out.
TEST_F(LogFileTest, OtherCategories)
{
    testing::internal::CaptureStderr();
    {
        const LogFile log(m_folder.path(), false);
        qWarning("plain warning");
        qCWarning(lcQtLike, "library warning");
        qCInfo(lcQtLike, "library chatter");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" warning default: plain warning")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" warning qt.test: library warning")));
    EXPECT_NE(err.find("plain warning"), std::string::npos);
    EXPECT_NE(err.find("library warning"), std::string::npos);
}

TEST_F(LogFileTest, PreviousHandlerIsBackAfterwards)
{
    {
        const LogFile log(m_folder.path(), false);
        qCInfo(lcTest) << "inside";
    }
    testing::internal::CaptureStderr();
    qCWarning(lcTest) << "outside";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("outside"), std::string::npos);
    EXPECT_EQ(logLines().size(), 1);
}

// The same as a user who may not write there, also where the tests run as root (CI does): a child drops
// to the unprivileged account 65534 and opens the log in a folder it can read but not write.
TEST(LogFileUnprivileged, ReadOnlyFolderMeansNoLogForAnUnprivilegedChild)
{
    QTemporaryDir parent;
    ASSERT_TRUE(parent.isValid());
    const QString folder = parent.filePath(QStringLiteral("readonly"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(parent.path(), readable | QFileDevice::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(folder, readable));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        // The child really cannot write there, or the case shows nothing.
        const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/probe"));
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EACCES) {
            ::_exit(4);
        }
        const LogFile log(folder, false);
        if (log.writing()) {
            ::_exit(1);
        }
        qCInfo(lcTest) << "nowhere to go";
        qCWarning(lcTest) << "still nowhere";
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    // 0: no log and no failure; 1: the log was writing; 3: no unprivileged account; 4: it could write.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/autoupdate.log")));
    ASSERT_TRUE(QFile::setPermissions(folder, readable | QFileDevice::WriteOwner));
}

} // namespace
} // namespace au::test
