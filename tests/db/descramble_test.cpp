#include "db/descramble.h"

#include <gtest/gtest.h>

namespace au {
namespace {

constexpr ScrambleKey kKey{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

struct DescrambleCase {
    const char* label;
    QByteArray scrambled;
    QByteArray plain;
};

void PrintTo(const DescrambleCase& c, std::ostream* out)
{
    *out << c.label;
}

class DescrambleTextTest : public testing::TestWithParam<DescrambleCase> {};

TEST_P(DescrambleTextTest, GivesTheBytesOfThePlainValue)
{
    EXPECT_EQ(DescrambleText(GetParam().scrambled, kKey).toHex(), GetParam().plain.toHex());
}

INSTANTIATE_TEST_SUITE_P(Cases, DescrambleTextTest,
                         testing::Values(DescrambleCase{"empty", "", ""},
                                         // The defaults of the database and user keys are no hexadecimal pairs at all.
                                         DescrambleCase{"zoror", "zoror", ""}, DescrambleCase{"root", "root", ""},
                                         DescrambleCase{"one_pair", "51", "A"},
                                         DescrambleCase{"odd_length_ignores_the_last_byte", "515", "A"},
                                         DescrambleCase{"odd_length_of_three_pairs", "517253F", "ARc"},
                                         DescrambleCase{"lower_case_digits", "6a6a", "zJ"},
                                         DescrambleCase{"upper_case_digits", "6A6A", "zJ"},
                                         DescrambleCase{"non_hex_pair_uses_up_key_byte_0", "zz51", "q"},
                                         DescrambleCase{"half_hex_pair_uses_up_a_key_byte", "5g51", "q"},
                                         DescrambleCase{"non_hex_pair_in_the_middle", "51zz73", "AC"},
                                         DescrambleCase{"ninth_pair_takes_key_byte_0_again", "00000000000000000000",
                                                        QByteArray("\x10\x20\x30\x40\x50\x60\x70\x80\x10\x20", 10)},
                                         DescrambleCase{"zero_byte_counts", "1021", QByteArray("\x00\x01", 2)},
                                         DescrambleCase{"only_zero_bytes", "102030", QByteArray("\x00\x00\x00", 3)},
                                         DescrambleCase{"gbk_bytes", "C6FE", "\xd6\xde"}),
                         [](const testing::TestParamInfo<DescrambleCase>& caseInfo) {
                             return std::string(caseInfo.param.label);
                         });

TEST(ScrambleTextTest, IsUndoneByDescrambleTextForEveryByteInEitherCase)
{
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte.append(static_cast<char>(b));
    }
    const QByteArray scrambled = ScrambleText(everyByte, kKey);
    EXPECT_EQ(scrambled.size(), 512);
    EXPECT_EQ(scrambled, scrambled.toUpper());
    EXPECT_EQ(DescrambleText(scrambled, kKey), everyByte);
    EXPECT_EQ(DescrambleText(scrambled.toLower(), kKey), everyByte);
}

TEST(ParseScrambleKeyTest, TakesExactlySixteenHexadecimalDigits)
{
    EXPECT_EQ(parseScrambleKey("102030405060708f"), (ScrambleKey{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x8F}));
    for (const char* bad : {"", "102030405060708", "102030405060708F0", "10203040506070 8", "1020304050607G80"}) {
        EXPECT_FALSE(parseScrambleKey(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace au
