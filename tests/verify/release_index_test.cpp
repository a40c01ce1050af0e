#include "common/error.h"
#include "verify/program_list.h"
#include "verify/release_index.h"

#include <gtest/gtest.h>

namespace {

using au::verify::ReleaseIndex;
using au::verify::ReleasePatch;
using au::verify::Sha256;

TEST(ReleaseIndex, WritesWhatItReadsBack)
{
    ReleaseIndex index;
    index.setSize("version.ini", 61);
    index.setSize("bin/prog.exe", 0);
    index.setSize("data/a\\b\nc", 7);
    index.setSize("big.dat", ReleaseIndex::kMaxSignedFileBytes);
    index.addPatch("bin/prog.exe", Sha256::of("old program"));
    const QByteArray text = index.format();
    EXPECT_EQ(text, "size 1099511627776 big.dat\nsize 0 bin/prog.exe\n\\size 7 data/a\\\\b\\nc\nsize 61 "
                    "version.ini\npatch " +
                        au::verify::digestToHex(Sha256::of("old program")) + " bin/prog.exe\n");
    const ReleaseIndex read = ReleaseIndex::parse(text);
    EXPECT_EQ(read.format(), text);
    EXPECT_EQ(read.size("data/a\\b\nc"), 7);
    EXPECT_EQ(read.size("bin/prog.exe"), 0);
    EXPECT_FALSE(read.size("BIN/prog.exe"));
    ASSERT_EQ(read.patches().size(), 1);
    const QByteArray prefix = au::verify::digestToHex(Sha256::of("old program")).first(16);
    EXPECT_EQ(read.patches().front(),
              (ReleasePatch{"bin/prog.exe", Sha256::of("old program"), "bin/prog.exe.from-" + prefix + ".zst"}));
}

TEST(ReleaseIndex, ReadsWhatPublishersMayWrite)
{
    const QByteArray hex(64, 'A');
    const ReleaseIndex index =
        ReleaseIndex::parse(QByteArray("\r\nsize 5 ./a b\r\n \nsize 5 a b\npatch " + hex + " ./x\n" + "size 3 x"));
    EXPECT_EQ(index.size("a b"), 5);
    EXPECT_EQ(index.size("x"), 3);
    ASSERT_EQ(index.patches().size(), 1);
    EXPECT_EQ(index.patches().front().patchPath, "x.from-aaaaaaaaaaaaaaaa.zst");
}

// Kinds of line added after this updater was written are kept and passed over: an index can grow without
// cutting off the sites that run this updater.
TEST(ReleaseIndex, LinesOfLaterKindsAreKeptAndIgnored)
{
    const QByteArray text = "format 1\nsize 5 a\nsizes 9 a\nrollout 25 percent\nsigned-by 4A7C9E01\nmode\n";
    const ReleaseIndex index = ReleaseIndex::parse(text);
    EXPECT_EQ(index.size("a"), 5);
    EXPECT_EQ(index.sizedPaths(), QList<QByteArray>{"a"});
    EXPECT_EQ(index.format(), "size 5 a\nformat 1\nsizes 9 a\nrollout 25 percent\nsigned-by 4A7C9E01\nmode\n");
    EXPECT_EQ(ReleaseIndex::parse(index.format()).format(), index.format());
}

// A change this updater must not pass over raises the format: refused as such, whatever else the index
// then holds, so that a line it would misread never counts.
TEST(ReleaseIndex, AHigherFormatIsRefusedAskingForANewerUpdater)
{
    for (const QByteArray& text : {QByteArray("format 2\nsize 5 a\n"), QByteArray("size five a\nformat 3\n")}) {
        try {
            (void)ReleaseIndex::parse(text);
            ADD_FAILURE() << "accepted: " << text.toStdString();
        } catch (const au::VerifyFailure& failure) {
            EXPECT_STREQ(failure.reasonCode().name, "E-SIG-FORMAT") << text.toStdString();
            EXPECT_TRUE(failure.text().contains(QStringLiteral("update the updater"))) << failure.text().toStdString();
        }
    }
}

struct BadIndex {
    const char* label;
    QByteArray text;
};

class ReleaseIndexRefuses : public ::testing::TestWithParam<BadIndex> {};

TEST_P(ReleaseIndexRefuses, Text)
{
    try {
        (void)ReleaseIndex::parse(GetParam().text);
        FAIL() << "accepted";
    } catch (const au::VerifyFailure& failure) {
        EXPECT_TRUE(failure.text().contains(QStringLiteral("RELEASE"))) << failure.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseIndexRefuses,
    ::testing::Values(BadIndex{"UpperCaseKind", "Size 1 a\n"}, BadIndex{"NotAKind", "1 a\n"},
                      BadIndex{"KindWithASymbol", "size: 1 a\n"}, BadIndex{"FormatNotANumber", "format one\n"},
                      BadIndex{"FormatWithoutNumber", "format\n"}, BadIndex{"TwoFormats", "format 1\nformat 1\n"},
                      BadIndex{"SizeAlone", "size\n"}, BadIndex{"PatchAlone", "patch\n"},
                      BadIndex{"NoPath", "size 1\n"}, BadIndex{"EmptyPath", "size 1 \n"},
                      BadIndex{"DotSlashOnly", "size 1 ./\n"}, BadIndex{"NegativeSize", "size -1 a\n"},
                      BadIndex{"SignedSize", "size +1 a\n"}, BadIndex{"LeadingZero", "size 01 a\n"},
                      BadIndex{"HexSize", "size 0x10 a\n"}, BadIndex{"SizeAboveCap", "size 1099511627777 a\n"},
                      BadIndex{"HugeSize", "size 99999999999999999999 a\n"},
                      BadIndex{"TwoSizes", "size 1 a\nsize 2 a\n"}, BadIndex{"BadEscape", "\\size 1 a\\x\n"},
                      BadIndex{"ShortDigest", "patch abc a\n"},
                      BadIndex{"DigestNotHex", "patch " + QByteArray(64, 'g') + " a\n"},
                      BadIndex{"PatchWithoutPath", "patch " + QByteArray(64, 'a') + "\n"},
                      BadIndex{"Oversized", QByteArray(au::verify::kMaxReleaseIndexBytes + 1, '\n')}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

} // namespace

namespace {

using au::verify::ProgramList;

TEST(ProgramList, WritesWhatItReadsBack)
{
    ProgramList list;
    list.add("bin/tool");
    list.add("./bin/helper.sh");
    list.add("data/a\\b\nc");
    const QByteArray text = list.format();
    EXPECT_EQ(text, "program bin/helper.sh\nprogram bin/tool\n\\program data/a\\\\b\\nc\n");
    const ProgramList read = ProgramList::parse(text);
    EXPECT_EQ(read.format(), text);
    EXPECT_TRUE(read.contains("bin/tool"));
    EXPECT_TRUE(read.contains("data/a\\b\nc"));
    EXPECT_FALSE(read.contains("BIN/tool"));
    EXPECT_FALSE(read.contains("bin/tool2"));

    const ProgramList grown = ProgramList::parse("program bin/tool\r\nsetuid-never bin/tool\n\nformat 1\n");
    EXPECT_EQ(grown.paths(), QList<QByteArray>{"bin/tool"});
    EXPECT_THROW((void)ProgramList::parse("format 2\nprogram bin/tool\n"), au::VerifyFailure);
    for (const QByteArray& bad : {QByteArray("program\n"), QByteArray("program \n"), QByteArray("Program x\n"),
                                  QByteArray("\\program a\\x\n"), QByteArray("program ./\n")}) {
        EXPECT_THROW((void)ProgramList::parse(bad), au::VerifyFailure) << bad.toStdString();
    }
}

} // namespace
