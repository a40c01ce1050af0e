#include "common/integer_text.h"
#include <gtest/gtest.h>
TEST(IntegerText, Placeholder) { EXPECT_EQ(au::strictInteger("12"), 12); }
