#include "common/safe_name.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace {

struct NameCase {
    QByteArray name;
    bool safe;
};

class SafeRelativeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeRelativeName, Decides)
{
    EXPECT_EQ(au::isSafeRelativeName(GetParam().name), GetParam().safe) << GetParam().name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Names, SafeRelativeName,
                         ::testing::Values(NameCase{"8.ini", true}, NameCase{"scripts/00000012.sql", true},
                                           NameCase{"bin\\prog.exe", true}, NameCase{"", true}, NameCase{".", true},
                                           NameCase{"a..b", true}, NameCase{"...", true}, NameCase{"..", false},
                                           NameCase{"../x", false}, NameCase{"a/../b", false},
                                           NameCase{"a\\..\\b", false}, NameCase{"a/..", false},
                                           NameCase{"/etc/passwd", false}, NameCase{"\\x", false},
                                           NameCase{"C:x", false}, NameCase{"c:\\x", false}, NameCase{"1:x", true},
                                           // GBK "\xB1\x5C" is one character whose trail byte is '\': ".." after it is
                                           // a part only if the '\' were a separator, which it is not.
                                           NameCase{"a\xB1\\..", true}, NameCase{"\xB1\\/..", false}));

} // namespace
