// The record beside a part file, and when a part may be continued.
#include "update/fetch/part_record.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using au::PartRecord;

const PartRecord kWanted{au::verify::Sha256::of("the signed file"), 1000};
const QByteArray kHex = au::verify::digestToHex(kWanted.digest);

TEST(PartRecordTest, ReadsBackWhatItWrites)
{
    EXPECT_EQ(au::formatPartRecord(kWanted), kHex + " 1000\n");
    EXPECT_EQ(au::parsePartRecord(au::formatPartRecord(kWanted)), kWanted);
    EXPECT_EQ(au::parsePartRecord(QByteArray(kHex.toUpper() + " 1000\n")), kWanted);
    EXPECT_EQ(au::parsePartRecord(QByteArray(kHex + " 0\n")), (PartRecord{kWanted.digest, 0}));
}

struct BadRecord {
    const char* name;
    QByteArray text;
};

class UnreadableRecord : public testing::TestWithParam<BadRecord> {};

TEST_P(UnreadableRecord, IsNoRecord)
{
    EXPECT_EQ(au::parsePartRecord(GetParam().text), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UnreadableRecord,
    testing::Values(BadRecord{"Empty", ""}, BadRecord{"NoLineEnd", kHex + " 1000"}, BadRecord{"NoSize", kHex + "\n"},
                    BadRecord{"EmptySize", kHex + " \n"}, BadRecord{"NegativeSize", kHex + " -1\n"},
                    BadRecord{"SignedSize", kHex + " +1\n"}, BadRecord{"TwoBlanks", kHex + "  1000\n"},
                    BadRecord{"SecondField", kHex + " 1000 x\n"}, BadRecord{"CarriageReturn", kHex + " 1000\r\n"},
                    BadRecord{"ShortDigest", kHex.first(63) + " 1\n"},
                    BadRecord{"NotHex", QByteArray(64, 'g') + " 1\n"},
                    BadRecord{"SizeBeyondReason", kHex + " 1234567890123456789\n"},
                    BadRecord{"SecondLine", kHex + " 1000\n" + kHex + " 1000\n"}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct ResumeCase {
    const char* name;
    std::optional<PartRecord> record;
    std::int64_t partLength;
    std::int64_t expected;
};

class Resumable : public testing::TestWithParam<ResumeCase> {};

TEST_P(Resumable, OnlyTheSameSignedFileContinues)
{
    EXPECT_EQ(au::resumableLength(GetParam().record, kWanted, GetParam().partLength), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resumable,
    testing::Values(ResumeCase{"Half", kWanted, 500, 500}, ResumeCase{"Whole", kWanted, 1000, 1000},
                    ResumeCase{"Empty", kWanted, 0, 0}, ResumeCase{"LongerThanSigned", kWanted, 1001, 0},
                    ResumeCase{"NoRecord", std::nullopt, 500, 0},
                    ResumeCase{"AnotherDigest", PartRecord{au::verify::Sha256::of("another release"), 1000}, 500, 0},
                    ResumeCase{"AnotherSize", PartRecord{kWanted.digest, 999}, 500, 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

} // namespace
