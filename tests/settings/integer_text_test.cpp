#include "common/integer_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct IntegerCase {
    const char* text;
    std::optional<std::int32_t> strict; // nullopt: not an integer text
    std::int32_t lenient;
};

class IntegerReadings : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerReadings, StrictAndLenientAgree)
{
    const IntegerCase& c = GetParam();
    EXPECT_EQ(au::strictInteger(c.text), c.strict) << '"' << c.text << '"';
    EXPECT_EQ(au::lenientInteger(c.text), c.lenient) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IntegerReadings,
    ::testing::Values(
        // decimal, with sign and leading spaces
        IntegerCase{"7", 7, 7}, IntegerCase{"  42", 42, 42}, IntegerCase{"+5", 5, 5}, IntegerCase{"-12", -12, -12},
        IntegerCase{"007", 7, 7}, IntegerCase{"2147483647", INT_MAX, INT_MAX},
        IntegerCase{"-2147483648", INT_MIN, INT_MIN},
        // out of the signed range: not an integer; the lenient reading keeps the digits that fitted
        IntegerCase{"2147483648", std::nullopt, 214748364}, IntegerCase{"-2147483649", std::nullopt, 214748364},
        // every hexadecimal prefix, either case of digit, with a sign, and the full 32-bit pattern
        IntegerCase{"0x1A", 26, 26}, IntegerCase{"0X1a", 26, 26}, IntegerCase{"$10", 16, 16},
        IntegerCase{"x10", 16, 16}, IntegerCase{"X10", 16, 16}, IntegerCase{"-$10", -16, -16},
        IntegerCase{"$FFFFFFFF", -1, -1}, IntegerCase{"0x80000000", INT_MIN, INT_MIN},
        IntegerCase{"$100000000", std::nullopt, 0x10000000},
        // trailing text, blanks after the digits, lone signs and prefixes
        IntegerCase{"12a", std::nullopt, 12}, IntegerCase{"-12a", std::nullopt, 12},
        IntegerCase{"12 ", std::nullopt, 12}, IntegerCase{"abc", std::nullopt, 0}, IntegerCase{"", std::nullopt, 0},
        IntegerCase{"-", std::nullopt, 0}, IntegerCase{"$", std::nullopt, 0}, IntegerCase{"0x", std::nullopt, 0},
        IntegerCase{"$1G", std::nullopt, 1}, IntegerCase{" \t5", std::nullopt, 0}, IntegerCase{"1.5", std::nullopt, 1},
        IntegerCase{"+-1", std::nullopt, 0}, IntegerCase{"0012abc", std::nullopt, 12}));

} // namespace
