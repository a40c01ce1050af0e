#include "common/error.h"
#include "verify/digest_list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using au::verify::Digest;
using au::verify::DigestList;
using au::verify::Sha256;

const QByteArray kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const QByteArray kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Digest digestOf(const QByteArray& hex)
{
    return *au::verify::digestFromHex(hex);
}

struct ReadCase {
    const char* label;
    QByteArray text;
    std::vector<std::pair<QByteArray, QByteArray>> lines; // path, hex digest
};

class DigestListReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DigestListReads, ListsExactlyTheseFiles)
{
    const ReadCase& c = GetParam();
    const DigestList list = DigestList::parse(c.text);
    EXPECT_EQ(list.size(), static_cast<qsizetype>(c.lines.size()));
    for (const auto& [path, hex] : c.lines) {
        EXPECT_EQ(list.find(path), digestOf(hex)) << path.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DigestListReads,
    ::testing::Values(
        ReadCase{"TextMode", kAbc + "  bin/prog.exe\n", {{"bin/prog.exe", kAbc}}},
        ReadCase{"BinaryMode", kAbc + " *bin/prog.exe\n", {{"bin/prog.exe", kAbc}}},
        ReadCase{"UpperCaseDigits", kAbc.toUpper() + "  a\n", {{"a", kAbc}}},
        ReadCase{"CrLfAndNoFinalLineEnd", kAbc + "  a\r\n" + kEmpty + "  b", {{"a", kAbc}, {"b", kEmpty}}},
        ReadCase{"BlankLines", "\n" + kAbc + "  a\n\n  \r\n", {{"a", kAbc}}}, ReadCase{"EmptyList", "", {}},
        ReadCase{"BlanksInsideAndAtTheEndOfNames", kAbc + "  my file.txt \n", {{"my file.txt ", kAbc}}},
        ReadCase{"DotSlashDropped", kAbc + "  ./scripts/12.sql\n", {{"scripts/12.sql", kAbc}}},
        ReadCase{"EveryDotSlashDropped", kAbc + "  ././scripts/12.sql\n", {{"scripts/12.sql", kAbc}}},
        ReadCase{"EscapedBackslash", "\\" + kAbc + "  back\\\\slash\n", {{"back\\slash", kAbc}}},
        ReadCase{"EscapedLineEnds", "\\" + kAbc + "  new\\nline\\r\n", {{"new\nline\r", kAbc}}},
        // Without the leading backslash a name is literal, backslashes and all.
        ReadCase{"UnescapedBackslashIsLiteral", kAbc + "  scripts\\12.sql\n", {{"scripts\\12.sql", kAbc}}},
        // A GBK name whose second byte is 0x5C, as sha256sum escapes it.
        ReadCase{"GbkTrailBackslash", "\\" + kAbc + "  data/\x81\\\\.txt\n", {{"data/\x81\\.txt", kAbc}}},
        ReadCase{"SameLineTwice", kAbc + "  a\n" + kAbc + " *a\n", {{"a", kAbc}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

class DigestListRefuses : public ::testing::TestWithParam<std::pair<const char*, QByteArray>> {};

TEST_P(DigestListRefuses, NamesTheLine)
{
    try {
        (void)DigestList::parse(QByteArray(kEmpty + "  fine\n" + GetParam().second + "\n"));
        FAIL() << "accepted";
    } catch (const au::VerifyFailure& failure) {
        EXPECT_TRUE(failure.text().contains(QStringLiteral("Line 2"))) << failure.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Malformed, DigestListRefuses,
                         ::testing::Values(std::pair{"ShortDigest", kAbc.chopped(1) + "  a"},
                                           std::pair{"LongDigest", kAbc + "0  a"},
                                           std::pair{"NotHex", QByteArray(kAbc).replace(5, 1, "z") + "  a"},
                                           std::pair{"OneSpace", kAbc + " a"}, std::pair{"Tab", kAbc + "\ta"},
                                           std::pair{"NoName", kAbc + "  "}, std::pair{"OnlyDotSlash", kAbc + "  ./"},
                                           std::pair{"UnknownEscape", "\\" + kAbc + "  a\\tb"},
                                           std::pair{"EscapeAtTheEnd", "\\" + kAbc + "  a\\"},
                                           std::pair{"BsdTag", "SHA256 (a) = " + kAbc},
                                           std::pair{"Comment", QByteArray("# made by hand")},
                                           std::pair{"SecondDigestForAFile", kAbc + "  fine"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.first); });

TEST(DigestList, FindComparesBytesExactly)
{
    const DigestList list = DigestList::parse(QByteArray(kAbc + "  bin/Prog.exe\n"));
    EXPECT_FALSE(list.find("bin/prog.exe"));
    EXPECT_FALSE(list.find("bin/Prog.exe "));
    EXPECT_FALSE(list.find("bin\\Prog.exe"));
    EXPECT_FALSE(list.find(""));
    EXPECT_TRUE(list.find("bin/Prog.exe"));
}

TEST(DigestList, FormatsInByteOrderAsSha256sumDoes)
{
    DigestList list;
    list.set("scripts/2.sql", Sha256::of("abc"));
    list.set("bin/prog.exe", Sha256::of(""));
    list.set("back\\slash", Sha256::of("abc"));
    list.set("bin/prog.exe", Sha256::of("abc")); // replaces
    EXPECT_EQ(list.format(),
              "\\" + kAbc + "  back\\\\slash\n" + kAbc + "  bin/prog.exe\n" + kAbc + "  scripts/2.sql\n");
    EXPECT_THROW(list.set("", Sha256::of("")), au::VerifyFailure);
}

TEST(DigestList, ReadsBackWhatItWrites)
{
    DigestList list;
    const QList<QByteArray> paths = {"a", "new\nline", "cr\r", "\\\\server", "gbk/\xb1\\\xed", "\xff\x80", "x y"};
    for (const QByteArray& path : paths) {
        list.set(path, Sha256::of(path));
    }
    const DigestList again = DigestList::parse(list.format());
    EXPECT_EQ(again.paths(), list.paths());
    for (const QByteArray& path : paths) {
        EXPECT_EQ(again.find(path), Sha256::of(path)) << path.toStdString();
    }
}

} // namespace
