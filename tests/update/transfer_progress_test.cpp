#include "common/error.h"
#include "update/check/local_listing.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QLocale>

namespace au::test {
namespace {

class TransferProgress : public UpdateTest {
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale::c());
        start = m_clock.time;
    }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
    void at(qint64 msecs) { m_clock.time = start.addMSecs(msecs); }

    QDateTime start;
};

struct SpeedCase {
    qint64 msecs;
    qint64 bytes;
    const char* shown; // after the speed prefix
};

void PrintTo(const SpeedCase& c, std::ostream* out)
{
    *out << c.bytes << " bytes in " << c.msecs << " ms";
}

const SpeedCase kSpeedCases[] = {
    {0, 5000, "0.00 KB/s"},                       // within the first millisecond: no speed yet
    {2000, 10240, "5.00 KB/s"},                   // 10240 bytes in 2 s
    {3000, 1000, "0.33 KB/s"},                    // rounded to two decimals
    {1000, 1536000000, "1500000.00 KB/s"},        // no group separators
    {86400000LL * 2, 1024 * 172800, "1.00 KB/s"}, // longer than a day: still the average
};

class TransferSpeed : public TransferProgress, public testing::WithParamInterface<SpeedCase> {};

TEST_P(TransferSpeed, IsTheAverageOverTheWholeTransfer)
{
    const SpeedCase& c = GetParam();
    at(0);
    updater().FTPClientWorkBegin(0);
    at(c.msecs);
    updater().FTPClientWork(c.bytes);
    EXPECT_EQ(updater().form().statusText(), texts::downloadSpeedPrefix() + QString::fromUtf8(c.shown));
    EXPECT_EQ(updater().form().fileProgress().position, c.bytes);
    EXPECT_TRUE(updater().form().transferring);
    updater().FTPClientWorkEnd();
}

INSTANTIATE_TEST_SUITE_P(Transfers, TransferSpeed, testing::ValuesIn(kSpeedCases));

TEST_F(TransferProgress, EndResetsTheBarButKeepsTheLastSpeedText)
{
    updater().form().expectedSize = 4096;
    at(0);
    updater().FTPClientWorkBegin(0);
    EXPECT_EQ(updater().form().fileProgress().maximum, 4096);
    at(2000);
    updater().FTPClientWork(2048);
    // A second event inside the refresh interval is not painted at once, but is never lost: the end
    // shows the transfer's last state before it resets the bar.
    at(2010);
    updater().FTPClientWork(4096);
    updater().FTPClientWorkEnd();

    EXPECT_EQ(updater().form().statusText(), texts::downloadSpeedPrefix() + QStringLiteral("1.99 KB/s"));
    EXPECT_EQ(updater().form().fileProgress().position, 0);
    EXPECT_EQ(updater().form().fileProgress().maximum, 4096);
    EXPECT_EQ(updater().form().expectedSize, 0);
    EXPECT_FALSE(updater().form().transferring);
    EXPECT_EQ(updater().form().transferSpeed, 0.0);
}

TEST_F(TransferProgress, SizesOfTwoGibibytesAndMoreStayPositive)
{
    updater().form().expectedSize = 3LL << 30;
    updater().FTPClientWorkBegin(0);
    EXPECT_EQ(updater().form().fileProgress().maximum, 3LL << 30);
    updater().FTPClientWorkEnd();
}

TEST_F(TransferProgress, MissingSizeFailsTheTransferAtItsBegin)
{
    updater().form().expectedSize = -1;
    at(5);
    EXPECT_THROW(updater().FTPClientWorkBegin(0), Failure);
    // The flag and the start time were already set when the bar refused its maximum.
    EXPECT_TRUE(updater().form().transferring);
    EXPECT_EQ(updater().form().transferStart, m_clock.time);
    // A count the client knows wins over the expected size.
    updater().FTPClientWorkBegin(100);
    EXPECT_EQ(updater().form().fileProgress().maximum, 100);
}

TEST(NaturalOrder, NumbersGoByTheirValue)
{
    QStringList names{QStringLiteral("10.ini"),  QStringLiteral("9.ini"),   QStringLiteral("readme.txt"),
                      QStringLiteral("009.ini"), QStringLiteral("100.ini"), QStringLiteral("B.ini"),
                      QStringLiteral("a.ini"),   QStringLiteral("9a.ini")};
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names, (QStringList{QStringLiteral("009.ini"), QStringLiteral("9.ini"), QStringLiteral("9a.ini"),
                                  QStringLiteral("10.ini"), QStringLiteral("100.ini"), QStringLiteral("a.ini"),
                                  QStringLiteral("B.ini"), QStringLiteral("readme.txt")}));
}

} // namespace
} // namespace au::test
