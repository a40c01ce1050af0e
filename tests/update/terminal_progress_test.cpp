// The download's progress line on a terminal: the program itself on a pseudo-terminal of 60 and of 120
// columns, resized while it draws, and the line's layout for given figures.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "update/terminal/terminal_progress.h"
#include "update_fixture.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>

namespace au::test {
namespace {

// The frames of the progress line in what a terminal received: every piece drawn over the line (after a
// carriage return, ending in the clear-to-end-of-line sequence), without that sequence.
QStringList framesIn(const QByteArray& screen)
{
    QStringList frames;
    for (const QString& piece : QString::fromUtf8(screen).split(QLatin1Char('\r'))) {
        if (piece.endsWith(QLatin1String("\x1b[K"))) {
            frames.append(piece.chopped(3));
        }
    }
    return frames;
}

class ProgressOnATerminal : public UpdateTest, public ::testing::WithParamInterface<int> {
protected:
    // Release 3: a large program, slowed down by the server so that the line is drawn many times, and two
    // small files.
    void SetUp() override
    {
        m_product.version(3, 1);
        m_product.file("bin/prog.exe", QByteArray(3 * 1024 * 1024, 'p'));
        m_product.file("bin/helper.dll", "helper three");
        m_product.file("reports/a-report-with-a-rather-long-name-to-be-shortened-on-a-narrow-terminal.txt", "r");
        m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"},
                                     {"bin/helper.dll", "BIN"},
                                     {"reports/a-report-with-a-rather-long-name-to-be-shortened-on-a-narrow-"
                                      "terminal.txt",
                                      "reports"}});
        m_product.sign(releaseKey());
        startServer(FtpServer::Options{.throttle = 1024 * 1024});
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
        writeDavazire(2);
    }

    // The update on a pseudo-terminal of `columns` columns, made `resizedTo` columns wide a second into
    // the download when that is not 0; what the terminal received.
    QByteArray updateOnTerminal(int columns, int resizedTo)
    {
        const QString program = appFile(QStringLiteral("autoupdate"));
        QFile::remove(program);
        EXPECT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));
        QString command = QStringLiteral("stty cols %1 rows 30; '%2' --update --no-launch").arg(columns).arg(program);
        if (resizedTo > 0) {
            command = QStringLiteral("stty cols %1 rows 30; '%2' --update --no-launch & p=$!; sleep 1; stty cols %3; "
                                     "wait $p")
                          .arg(columns)
                          .arg(program)
                          .arg(resizedTo);
        }
        QProcess terminal;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        terminal.setProcessEnvironment(environment);
        terminal.start(QStringLiteral("script"), {QStringLiteral("-qefc"), command, QStringLiteral("/dev/null")});
        EXPECT_TRUE(terminal.waitForFinished(300000));
        const QByteArray screen = terminal.readAllStandardOutput();
        EXPECT_EQ(terminal.exitCode(), 0) << screen.toStdString();
        return screen;
    }
};

// No frame reaches the terminal's last column, so none wraps into a line of its own; the rate is in one
// unit system; the last frame says 100 % and nothing of an earlier frame is left after it.
TEST_P(ProgressOnATerminal, EveryFrameFitsAndTheLastIsTheWhole)
{
    const int columns = GetParam();
    const QByteArray screen = updateOnTerminal(columns, 0);
    const QStringList frames = framesIn(screen);
    ASSERT_GE(frames.size(), 3) << screen.toStdString();
    for (const QString& frame : frames) {
        EXPECT_LT(frame.size(), columns) << frame.toStdString();
        EXPECT_FALSE(frame.contains(QLatin1String("KB/s"))) << frame.toStdString();
    }
    EXPECT_TRUE(frames.last().contains(QLatin1String("100%  3.0 MiB  "))) << frames.last().toStdString();
    EXPECT_TRUE(frames.last().endsWith(QLatin1String("  3/3"))) << frames.last().toStdString();
    // While the program arrives: its part of the whole, the bytes so far of the whole, the time left.
    const QRegularExpression moving(QStringLiteral("\\d+%  [\\d.]+ (B|KiB|MiB) / 3\\.0 MiB  [\\d.]+ (B|KiB|MiB)/s"));
    EXPECT_TRUE(frames.filter(moving).size() > 0) << screen.toStdString();
    if (columns >= 100) {
        EXPECT_TRUE(frames.filter(QLatin1String(" left")).size() > 0) << screen.toStdString();
    }
    // The last frame ends its line: the result lines start on lines of their own.
    EXPECT_TRUE(screen.contains("3/3\x1b[K\r\nrow: ")) << screen.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressOnATerminal, ::testing::Values(60, 120),
                         [](const ::testing::TestParamInfo<int>& tested) {
                             return std::to_string(tested.param) + "Columns";
                         });

// Made narrower while it draws, the line is drawn at the new width from then on.
TEST_F(ProgressOnATerminal, ANarrowerTerminalGetsNarrowerFrames)
{
    const QByteArray screen = updateOnTerminal(120, 60);
    const QStringList frames = framesIn(screen);
    ASSERT_GE(frames.size(), 3) << screen.toStdString();
    // Before: the long name of the report had the room of 120 columns.
    const auto widest = std::max_element(frames.begin(), frames.end(),
                                         [](const QString& a, const QString& b) { return a.size() < b.size(); });
    EXPECT_GE(widest->size(), 60) << screen.toStdString();
    // After: the frames that follow the resize, the last one among them, fit 60.
    EXPECT_LT(frames.last().size(), 60) << frames.last().toStdString();
    EXPECT_LT(frames[frames.size() - 2].size(), 60) << screen.toStdString();
}

struct LineCase {
    const char* name;
    TerminalProgress::Figures figures;
    int columns;
    QString expected;
};

class ProgressLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLine, SaysWhatFitsInTheWidth)
{
    const LineCase& c = GetParam();
    const QString line = TerminalProgress::line(c.figures, c.columns);
    EXPECT_EQ(line, c.expected);
    EXPECT_LT(line.size(), c.columns > 0 ? c.columns : 80);
}

const TerminalProgress::Figures kHalfway{
    QStringLiteral("bin/prog.exe"), 1536 * 1024, 3 * 1024 * 1024, 512 * 1024.0, 1, 3};
const TerminalProgress::Figures kLongName{QStringLiteral("reports/a-very-long-report-name-from-the-site.txt"),
                                          1536 * 1024,
                                          3 * 1024 * 1024,
                                          512 * 1024.0,
                                          1,
                                          3};

INSTANTIATE_TEST_SUITE_P(
    Figures, ProgressLine,
    ::testing::Values(
        LineCase{"Wide", kHalfway, 120,
                 QStringLiteral("bin/prog.exe   50%  1.5 MiB / 3.0 MiB  512.0 KiB/s  0:03 left  1/3")},
        // The name keeps a dozen columns at least; the figures on the right give way before it goes below.
        LineCase{"NameShortenedFirst", kLongName, 60,
                 QStringLiteral("\u2026me-from-the-site.txt   50%  1.5 MiB / 3.0 MiB  512.0 KiB/s")},
        LineCase{"FiguresGoFromTheRight", kHalfway, 40, QStringLiteral("bin/prog.exe   50%  1.5 MiB / 3.0 MiB")},
        LineCase{"NoRateYet",
                 {QStringLiteral("bin/prog.exe"), 0, 3 * 1024 * 1024, 0.0, 0, 3},
                 80,
                 QStringLiteral("bin/prog.exe    0%  0 B / 3.0 MiB  0 B/s  --:-- left  0/3")},
        LineCase{"LastFrame",
                 {QStringLiteral("bin/prog.exe"), 3 * 1024 * 1024, 3 * 1024 * 1024, 1024 * 1024.0, 3, 3, true},
                 80,
                 QStringLiteral("bin/prog.exe  100%  3.0 MiB  1.0 MiB/s  3/3")},
        LineCase{"UnknownWidth", kHalfway, 0,
                 QStringLiteral("bin/prog.exe   50%  1.5 MiB / 3.0 MiB  512.0 KiB/s  0:03 left  1/3")},
        LineCase{"WideCharactersTakeTwoColumns",
                 {QStringLiteral("报表/每日报表文件一二三四五六七八九十.txt"), 1024, 2048, 1024.0, 0, 1},
                 50,
                 QStringLiteral("\u2026七八九十.txt   50%  1.0 KiB / 2.0 KiB  1.0 KiB/s")}),
    [](const ::testing::TestParamInfo<LineCase>& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace au::test
