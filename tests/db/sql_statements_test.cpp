/*
 * Runs a table of command texts through db::splitStatements and compares the pieces with the
 * expected statements, then checks how db::statementExcerpt shortens text. The table fixes that
 * semicolons inside quotes, backticks and comments end nothing, and that pieces holding only
 * blanks or comments are dropped. A row becomes one test, named by its label.
 */
#include "db/sql_statements.h"
#include "harness/qt_printers.h"

#include <gtest/gtest.h>

namespace au::test {
namespace {

struct SplitCase {
    // Becomes part of a googletest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    QByteArray text;
    QList<QByteArray> statements;
};

// googletest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.label;
}

// Where the server ends a statement of a command text, and where it does not.
const SplitCase kSplitCases[] = {
    {"two_statements",
     "insert into a values (1);\r\nupdate a set b = 2;\r\n",
     {"insert into a values (1)", "update a set b = 2"}},
    {"the_last_without_semicolon", "delete from a; select 1", {"delete from a", "select 1"}},
    {"semicolon_in_single_quotes",
     "insert into a values ('x;y'); select 2",
     {"insert into a values ('x;y')", "select 2"}},
    {"escaped_quote_in_quotes",
     "insert into a values ('it\\'s; fine'); select 3",
     {"insert into a values ('it\\'s; fine')", "select 3"}},
    {"doubled_quote_in_quotes",
     "insert into a values ('it''s; fine'); select 4",
     {"insert into a values ('it''s; fine')", "select 4"}},
    {"semicolon_in_double_quotes", "select \"a;b\"; select 5", {"select \"a;b\"", "select 5"}},
    {"semicolon_in_backticks", "create table `a;b` (c int); select 6", {"create table `a;b` (c int)", "select 6"}},
    {"dash_comment",
     "select 7; -- a comment; not a statement\nselect 8",
     {"select 7", "-- a comment; not a statement\nselect 8"}},
    {"dashes_without_blank_are_no_comment", "select 9--1; select 10", {"select 9--1", "select 10"}},
    {"hash_comment", "select 11; # note; more\n", {"select 11"}},
    {"block_comment", "select /* ; */ 12; /* only a comment; */", {"select /* ; */ 12"}},
    {"comments_and_blanks_only", "  -- nothing\n/* here */ ;  ;\n", {}},
    {"unterminated_quote_runs_to_the_end", "select 'open; select 13", {"select 'open; select 13"}},
    {"gbk_bytes_pass_whole",
     "insert into a values ('\xC8\xD5;\xB1\xA8')",
     {"insert into a values ('\xC8\xD5;\xB1\xA8')"}},
};

class SplitStatements : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitStatements, EndsStatementsWhereTheServerDoes)
{
    QList<QByteArray> statements;
    for (const QByteArrayView statement : db::splitStatements(GetParam().text)) {
        // The views are copied into owning arrays so that the whole list can be compared with the
        // expected one.
        statements.append(statement.toByteArray());
    }
    EXPECT_EQ(statements, GetParam().statements);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitStatements, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& tested) {
                             return std::string(tested.param.label);
                         });

TEST(StatementExcerpt, FoldsBlanksAndCutsLongStatements)
{
    // The run of three blanks, "\r\n\t", becomes one space, just as the double space does.
    EXPECT_EQ(db::statementExcerpt("insert  into\r\n\ta values (1)"), "insert into a values (1)");
    EXPECT_EQ(db::statementExcerpt(QByteArray(100, 'x')), QByteArray(80, 'x') + "...");
    // The limit is inclusive: 80 bytes stay whole, while the 100 above are cut to 80 and gain
    // three dots.
    EXPECT_EQ(db::statementExcerpt(QByteArray(80, 'y')), QByteArray(80, 'y'));
}

} // namespace
} // namespace au::test
