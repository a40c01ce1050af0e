/*
 * Runs a table of SQL statements through the rewrite from named parameters to positional marks.
 * Every row gives the input, the expected text and the expected list of names, and one
 * parameterised test compares both results with them. Most of the statements are there for what
 * must stay as it is: quoted text, comments, and colons that do not start a name.
 */
#include "db/named_parameters.h"

#include <gtest/gtest.h>

namespace au::db {
namespace {

struct RewriteCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits and underscores only.
    const char* label;
    QByteArray named;
    QByteArray positional;
    // One entry for each ? in the expected text, from left to right. A name used twice is listed
    // twice: ":a + :a" gives {"a", "a"}, so values can be bound by position.
    QList<QByteArray> names;
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the struct.
void PrintTo(const RewriteCase& c, std::ostream* out)
{
    *out << c.label;
}

class RewriteNamedParametersTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteNamedParametersTest, MarksOnlyTheNamesOutsideQuotesAndComments)
{
    const PositionalStatement result = rewriteNamedParameters(GetParam().named);
    EXPECT_EQ(result.text, GetParam().positional);
    EXPECT_EQ(result.names, GetParam().names);
}

// The rows follow MySQL's lexical rules. There -- opens a comment only before a blank or control
// character or at the end, so in "5--:a" the dashes are two minus signs and :a still becomes a
// mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteNamedParametersTest,
    testing::Values(
        RewriteCase{"history_insert",
                    "insert into version_log (version_id,update_time,Hostip,sql_text)\r\n"
                    " values (:version_id,:update_time,:Hostip,:sql_text)\r\n",
                    "insert into version_log (version_id,update_time,Hostip,sql_text)\r\n values (?,?,?,?)\r\n",
                    {"version_id", "update_time", "Hostip", "sql_text"}},
        RewriteCase{"digits_and_underscores", "select :p_1x, :2nd,:_", "select ?, ?,?", {"p_1x", "2nd", "_"}},
        RewriteCase{"a_name_used_twice", ":a + :a", "? + ?", {"a", "a"}},
        RewriteCase{"single_quotes", "select ':a', :b", "select ':a', ?", {"b"}},
        RewriteCase{"double_quotes", "select \":a\", :b", "select \":a\", ?", {"b"}},
        RewriteCase{"backslash_escaped_quote", "select 'it\\':a', :b", "select 'it\\':a', ?", {"b"}},
        RewriteCase{"doubled_quote", "select 'x'':a', :b", "select 'x'':a', ?", {"b"}},
        RewriteCase{"escaped_backslash_ends_the_text", "select 'x\\\\', :b", "select 'x\\\\', ?", {"b"}},
        RewriteCase{"backticks", "select `a:b`, `c``:d`, :e", "select `a:b`, `c``:d`, ?", {"e"}},
        RewriteCase{"backslash_does_not_escape_in_backticks", "select `a\\`, :b", "select `a\\`, ?", {"b"}},
        RewriteCase{"dash_comment", "select :a -- :b\n, :c", "select ? -- :b\n, ?", {"a", "c"}},
        RewriteCase{"dash_comment_at_the_end", "select :a --", "select ? --", {"a"}},
        RewriteCase{"dashes_without_blank_are_minus", "select 5--:a", "select 5--?", {"a"}},
        RewriteCase{"hash_comment", "select :a # :b\r\n, :c", "select ? # :b\r\n, ?", {"a", "c"}},
        RewriteCase{"block_comment", "select /* :b */ :a", "select /* :b */ ?", {"a"}},
        RewriteCase{"unterminated_block_comment", "select /* :a", "select /* :a", {}},
        RewriteCase{"unterminated_quote", "select ':a", "select ':a", {}},
        RewriteCase{"assignment", "set @a := 1", "set @a := 1", {}},
        RewriteCase{"lone_colon_at_the_end", "select :", "select :", {}},
        RewriteCase{"gbk_text_in_quotes", "select '\xd6\xd0:a', :b", "select '\xd6\xd0:a', ?", {"b"}}),
    [](const testing::TestParamInfo<RewriteCase>& caseInfo) { return std::string(caseInfo.param.label); });

} // namespace
} // namespace au::db
