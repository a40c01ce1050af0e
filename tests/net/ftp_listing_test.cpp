/*
 * Feeds raw directory-listing text to au::net::parseListing and compares the entries it returns
 * with hand-written ones, with no server or connection involved. A table of cases supplies the
 * text, the entries wanted and the moment that counts as now; each row becomes one parameterized
 * test. The rows cover Unix "ls -l" lines, MS-DOS lines, a mix of both and lines that must yield
 * nothing. Because now comes from the row and not from the clock, dates listed without a year give
 * the same result whenever the tests run.
 */
#include "net/ftp_listing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using au::net::EntryKind;
using au::net::ListEntry;

// Builds a local time. Hour and minute default to midnight, which is what a Unix line showing a
// year instead of a time must give: "Jan 15  2019" becomes 2019-01-15 00:00.
QDateTime at(int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute));
}

struct Expected {
    // Bytes, not decoded text, so that a GBK name is compared exactly as the listing carried it.
    QByteArray name;
    // Must hold more than 32 bits: one row lists 5368709120 bytes. MS-DOS folders, which show
    // <DIR> in place of a size, are expected as 0.
    std::int64_t size;
    QDateTime modified;
    // A link is expected as a link, not as what it points to; its name ends before " -> ".
    EntryKind kind;
};

struct ListingCase {
    const char* name;
    // One or more lines, ended by \n or \r\n; the last may have no ending.
    QByteArray text;
    // In the order of the listing; empty when no line may give an entry.
    std::vector<Expected> entries;
    // Last, so that a row can leave it out. With this default, Mar 11 13:00 is 25 hours ahead and
    // so falls in 2023, while Mar 11 08:00 is 20 hours ahead and stays in 2024. The leap-day row
    // sets January 2025 instead: that year has no Feb 29, so the date goes to 2024.
    QDateTime now = at(2024, 3, 10, 12, 0);
};

std::vector<ListingCase> listingCases()
{
    const EntryKind file = EntryKind::File;
    const EntryKind folder = EntryKind::Folder;
    const EntryKind link = EntryKind::SymbolicLink;
    // In the MS-DOS rows 12:05AM is 00:05, 12:05PM is 12:05 and 09:24PM is 21:24; the two-digit
    // years 02 and 99 mean 2002 and 1999. Among the rejected lines, 13:14PM has no place on a
    // 12-hour clock, and the twenty-digit size exceeds what 64 bits can hold.
    return {
        // Unix "ls -l"
        {"UnixTimeThisYear",
         "-rw-r--r--   1 ftp      ftp          1234 Mar 05 12:00 readme.txt",
         {{"readme.txt", 1234, at(2024, 3, 5, 12, 0), file}}},
        {"UnixTimeMoreThanADayAheadIsLastYear",
         "-rw-r--r-- 1 ftp ftp 1 Dec 24 10:00 a\n-rw-r--r-- 1 ftp ftp 2 Mar 11 13:00 b",
         {{"a", 1, at(2023, 12, 24, 10, 0), file}, {"b", 2, at(2023, 3, 11, 13, 0), file}}},
        {"UnixTimeLessThanADayAheadIsThisYear",
         "-rw-r--r-- 1 ftp ftp 1 Mar 11 08:00 a",
         {{"a", 1, at(2024, 3, 11, 8, 0), file}}},
        {"UnixLeapDayFindsItsYear",
         "-rw-r--r-- 1 ftp ftp 1 Feb 29 09:15 a",
         {{"a", 1, at(2024, 2, 29, 9, 15), file}},
         at(2025, 1, 1)},
        {"UnixYear", "-rw-r--r--   1 ftp ftp 77 Jan 15  2019 old.bin", {{"old.bin", 77, at(2019, 1, 15), file}}},
        {"UnixFolderNumericOwners",
         "drwxr-xr-x    2 0        0            4096 Feb 29 09:15 Bin",
         {{"Bin", 4096, at(2024, 2, 29, 9, 15), folder}}},
        {"UnixSymbolicLinkGivesItsOwnName",
         "lrwxrwxrwx 1 root root 11 Mar 01 10:00 current -> release/7",
         {{"current", 11, at(2024, 3, 1, 10, 0), link}}},
        {"UnixNameWithBlanks",
         "-rw-r--r-- 1 ftp ftp 10 Mar  1 10:00 my file  name.txt ",
         {{"my file  name.txt ", 10, at(2024, 3, 1, 10, 0), file}}},
        {"UnixMissingGroup",
         "-rw-r--r-- 1 ftp 42 Mar 01 10:00 nogroup.txt",
         {{"nogroup.txt", 42, at(2024, 3, 1, 10, 0), file}}},
        {"UnixOwnerNamedLikeAMonth",
         "-rw-r--r-- 1 May ftp 42 Mar 01 10:00 x",
         {{"x", 42, at(2024, 3, 1, 10, 0), file}}},
        {"UnixAclMarkAndLargeSize",
         "-rw-r--r--+ 1 ftp ftp 5368709120 Mar 01 10:00 big.iso",
         {{"big.iso", 5368709120LL, at(2024, 3, 1, 10, 0), file}}},
        {"UnixGbkNameKeptAsBytes",
         "-rw-r--r-- 1 ftp ftp 5 Mar 01 10:00 \xD6\xD0\xCE\xC4\\\x5C.txt",
         {{"\xD6\xD0\xCE\xC4\\\x5C.txt", 5, at(2024, 3, 1, 10, 0), file}}},
        {"UnixDotEntriesAreReported",
         "drwxr-xr-x 2 ftp ftp 4096 Mar 01 10:00 .\r\ndrwxr-xr-x 9 ftp ftp 4096 Mar 01 10:00 ..\r\n",
         {{".", 4096, at(2024, 3, 1, 10, 0), folder}, {"..", 4096, at(2024, 3, 1, 10, 0), folder}}},
        {"TotalAndBlankLinesGiveNoEntry",
         "total 12\r\n\r\n-rw-r--r-- 1 ftp ftp 3 Mar 01 10:00 only\r\n\r\n   \r\n",
         {{"only", 3, at(2024, 3, 1, 10, 0), file}}},

        // MS-DOS / IIS
        {"DosFolderTwoDigitYearMorning",
         "01-16-02  11:14AM       <DIR>          epsgroup",
         {{"epsgroup", 0, at(2002, 1, 16, 11, 14), folder}}},
        {"DosFileEveningLastCentury",
         "11-16-99  09:24PM                 1234 readme.txt",
         {{"readme.txt", 1234, at(1999, 11, 16, 21, 24), file}}},
        {"DosMidnightAndNoon",
         "03-01-24  12:05AM                    1 night\r\n03-01-24  12:05PM                    2 noon\r\n",
         {{"night", 1, at(2024, 3, 1, 0, 5), file}, {"noon", 2, at(2024, 3, 1, 12, 5), file}}},
        {"DosFourDigitYear24HourBlanksInName",
         "10-19-2021  14:05                 1234 name with blanks.txt",
         {{"name with blanks.txt", 1234, at(2021, 10, 19, 14, 5), file}}},
        {"DosSeparateHalfDayAndThousands",
         "10/19/2021  02:05 PM   <dir>  Logs\n10-19-2021  02:05 pm   1,234,567  data.bin",
         {{"Logs", 0, at(2021, 10, 19, 14, 5), folder}, {"data.bin", 1234567, at(2021, 10, 19, 14, 5), file}}},

        {"MixedFormatsKeepTheirOrder",
         "01-16-02  11:14AM       <DIR>          one\r\n-rw-r--r-- 1 a b 2 Mar 01 10:00 two\r\n",
         {{"one", 0, at(2002, 1, 16, 11, 14), folder}, {"two", 2, at(2024, 3, 1, 10, 0), file}}},
        {"UnparseableLinesGiveNoEntry",
         "garbage\n"
         "-rw-r--r-- 1 ftp ftp notasize Mar 01 10:00 x\n"
         "drwx 2 Mar\n"
         "-rw-r--r-- 1 ftp ftp 12 Feb 30  2020 invalid-date\n"
         "-rw-r--r-- 1 ftp ftp 12 Mar 01 25:00 invalid-time\n"
         "-rw-r--r-- 1 ftp ftp 12 Mar 01 10:00\n"
         "?rw-r--r-- 1 ftp ftp 12 Mar 01 10:00 unknown-type\n"
         "-rw-r--r-- 1 ftp ftp 99999999999999999999 Mar 01 10:00 too-big\n"
         "13-45-02  11:14AM       <DIR>          bad-month\n"
         "01-16-02  13:14PM       <DIR>          bad-hour\n"
         "01-16-02  11:14AM       <DIR>\n"
         "01-16-02  11:14AM       ten          no-size\n",
         {}},
    };
}

class ParseListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ParseListingTest, GivesTheListedEntries)
{
    const ListingCase& c = GetParam();
    const QList<ListEntry> entries = au::net::parseListing(c.text, c.now);
    // Stops the test on a mismatch, since the loop indexes both lists by the expected count. For
    // rows that expect nothing this is the whole check.
    ASSERT_EQ(static_cast<std::size_t>(entries.size()), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const ListEntry& got = entries[static_cast<qsizetype>(i)];
        const Expected& want = c.entries[i];
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.size, want.size) << got.name.toStdString();
        // Compares points in time; the message prints the parsed date in ISO form, so a wrong year
        // shows at once.
        EXPECT_EQ(got.modified, want.modified)
            << got.name.toStdString() << ": " << got.modified.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(got.kind, want.kind) << got.name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseListingTest, ::testing::ValuesIn(listingCases()),
                         [](const ::testing::TestParamInfo<ListingCase>& tested) {
                             // GoogleTest needs these names unique and made of letters, digits and
                             // underscores, so a new row's name must follow that.
                             return std::string(tested.param.name);
                         });

} // namespace
