#include "harness/qt_printers.h"
#include "update/check/manifest.h"
#include "update/pipeline/download_plan.h"

#include <gtest/gtest.h>

namespace au::test {
namespace {

struct PlanCase {
    const char* label;
    QByteArray caption;
    QByteArray kind;
    RowKind expectedKind;
    QByteArray fileName;
    QByteArray remotePath;
    QByteArray signedPath;
    std::int32_t scriptVersion;
};

void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.label;
}

// The product folder is "/p/" throughout.
const PlanCase kPlanCases[] = {
    {"program", "bin/prog.exe", "BIN", RowKind::Bin, "prog.exe", "/p/bin/prog.exe", "bin/prog.exe", 0},
    {"program_kind_in_any_letter_case", "Bin/prog.exe", "bIn", RowKind::Bin, "prog.exe", "/p/bin/prog.exe",
     "bin/prog.exe", 0},
    // The first four bytes are cut whatever they are: the caption is trusted to start with the folder.
    {"program_caption_of_four_bytes_names_nothing", "bin/", "BIN", RowKind::Bin, "", "/p/bin/", "bin/", 0},
    {"program_caption_shorter_than_its_folder", "bi", "BIN", RowKind::Bin, "", "/p/bin/", "bin/", 0},
    {"script", "scripts/12.sql", "SCRIPTS", RowKind::Scripts, "scripts/12.sql", "/p/scripts/12.sql", "scripts/12.sql",
     12},
    {"script_kind_in_any_letter_case", "Scripts/7.SQL", "scripts", RowKind::Scripts, "Scripts/7.SQL",
     "/p/Scripts/7.SQL", "Scripts/7.SQL", 7},
    {"script_version_read_leniently", "scripts/8x.sql", "SCRIPTS", RowKind::Scripts, "scripts/8x.sql",
     "/p/scripts/8x.sql", "scripts/8x.sql", 8},
    {"script_caption_of_twelve_bytes_names_no_version", "scripts/.sql", "SCRIPTS", RowKind::Scripts, "scripts/.sql",
     "/p/scripts/.sql", "scripts/.sql", 0},
    {"other_folder", "reports/daily.txt", "reports", RowKind::Other, "reports/daily.txt", "/p/reports/daily.txt",
     "reports/daily.txt", 0},
    {"other_folder_with_backslash", "reports\\daily.txt", "reports", RowKind::Other, "reports\\daily.txt",
     "/p/reports\\daily.txt", "reports/daily.txt", 0},
    // Only a-z are raised: a kind with other bytes is a folder, never a program or script.
    {"kind_with_a_trailing_blank_is_a_folder", "bin/prog.exe", "BIN ", RowKind::Other, "bin/prog.exe",
     "/p/bin/prog.exe", "bin/prog.exe", 0},
    {"script_named_in_another_folder_has_no_version", "tools/12345.sql", "tools", RowKind::Other, "tools/12345.sql",
     "/p/tools/12345.sql", "tools/12345.sql", 0},
};

class PlanRow : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanRow, FollowsTheRuleOfTheRowsKind)
{
    const PlanCase& c = GetParam();
    DownloadRow row;
    row.caption = c.caption;
    row.kind = c.kind;

    const RowPlan plan = planRow(row, "/p/");

    EXPECT_EQ(plan.kind, c.expectedKind);
    EXPECT_EQ(plan.fileName, c.fileName);
    EXPECT_EQ(plan.remotePath, c.remotePath);
    EXPECT_EQ(plan.signedPath, c.signedPath);
    EXPECT_EQ(plan.scriptVersion, c.scriptVersion);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlanRow, testing::ValuesIn(kPlanCases),
                         [](const testing::TestParamInfo<PlanCase>& caseInfo) {
                             return std::string(caseInfo.param.label);
                         });

// What planDownload makes of a list: rows as "kind caption" with a leading "-" for an unticked row.
struct DownloadPlanCase {
    const char* label;
    QList<QByteArray> rows;
    std::optional<std::int32_t> installedData;
    std::vector<qsizetype> fetches;
    std::vector<std::pair<qsizetype, bool>> scripts; // row, ticked; in the order they run
    std::vector<qsizetype> needNothing;
    std::vector<qsizetype> refused;
};

void PrintTo(const DownloadPlanCase& c, std::ostream* out)
{
    *out << c.label;
}

const QList<QByteArray> kSigned = {"bin/prog.exe",      "scripts/5.sql",     "scripts/6.sql", "scripts/7.sql",
                                   "reports/Daily.txt", "reports/daily.txt", "data/a.txt",    "scripts/readme.txt"};

const DownloadPlanCase kDownloadPlanCases[] = {
    {"scripts_above_the_installed_version_run_in_ascending_order",
     {"SCRIPTS scripts/7.sql", "BIN bin/prog.exe", "SCRIPTS scripts/5.sql", "SCRIPTS scripts/6.sql"},
     5,
     {0, 1, 3},
     {{3, true}, {0, true}},
     {2},
     {}},
    {"an_unticked_owed_script_is_owed_and_not_fetched",
     {"SCRIPTS scripts/6.sql", "-SCRIPTS scripts/7.sql", "-data data/a.txt"},
     5,
     {0},
     {{0, true}, {1, false}},
     {},
     {}},
    {"an_unknown_data_version_owes_every_script",
     {"SCRIPTS scripts/5.sql", "SCRIPTS scripts/6.sql"},
     std::nullopt,
     {0, 1},
     {{0, true}, {1, true}},
     {},
     {}},
    {"only_sql_files_are_scripts", {"SCRIPTS scripts/readme.txt"}, std::nullopt, {0}, {}, {}, {}},
    {"two_signed_names_differing_in_case_are_two_files",
     {"reports reports/Daily.txt", "reports reports/daily.txt"},
     1,
     {0, 1},
     {},
     {},
     {}},
    {"a_name_the_list_lacks_is_matched_without_regard_to_case",
     {"data data/a.txt", "data DATA/A.TXT"},
     1,
     {0},
     {},
     {1},
     {}},
    {"one_file_under_two_kinds_is_refused",
     {"SCRIPTS scripts/6.sql", "scripts scripts/6.sql", "data scripts/6.sql"},
     5,
     {0},
     {{0, true}},
     {1},
     {2}},
};

class PlanDownload : public testing::TestWithParam<DownloadPlanCase> {};

TEST_P(PlanDownload, ListsFetchesOwedScriptsAndRowsThatNeedNothing)
{
    const DownloadPlanCase& c = GetParam();
    QList<DownloadRow> rows;
    for (const QByteArray& text : c.rows) {
        DownloadRow row;
        row.checked = !text.startsWith('-');
        const QByteArray spec = row.checked ? text : text.mid(1);
        row.kind = spec.left(spec.indexOf(' '));
        row.caption = spec.mid(spec.indexOf(' ') + 1);
        rows.append(row);
    }

    const DownloadPlan plan = planDownload(rows, "/p/", SignedNames(kSigned), c.installedData);

    std::vector<qsizetype> fetches;
    for (const PlannedRow& planned : plan.fetches) {
        fetches.push_back(planned.row);
    }
    std::vector<std::pair<qsizetype, bool>> scripts;
    for (const OwedScript& script : plan.scripts) {
        scripts.emplace_back(script.row, script.ticked);
    }
    std::vector<qsizetype> refused;
    for (const auto& entry : plan.refused) {
        refused.push_back(entry.first);
    }
    EXPECT_EQ(fetches, c.fetches);
    EXPECT_EQ(scripts, c.scripts);
    EXPECT_EQ(plan.needNothing, c.needNothing);
    EXPECT_EQ(refused, c.refused);
}

INSTANTIATE_TEST_SUITE_P(Lists, PlanDownload, testing::ValuesIn(kDownloadPlanCases),
                         [](const testing::TestParamInfo<DownloadPlanCase>& caseInfo) {
                             return std::string(caseInfo.param.label);
                         });

TEST(SignedNames, TheExactPathFirstThenTheOnlyOneOfAnotherCase)
{
    const SignedNames names({"a/File.txt", "a/file.txt", "b/Only.txt"});
    EXPECT_EQ(names.match("a/file.txt"), "a/file.txt");
    EXPECT_EQ(names.match("a/File.txt"), "a/File.txt");
    EXPECT_EQ(names.match("b/only.TXT"), "b/Only.txt");
    // Two signed files match without regard to case: neither is guessed.
    EXPECT_EQ(names.match("A/FILE.TXT"), std::nullopt);
    EXPECT_EQ(names.match("c/none.txt"), std::nullopt);
}

struct CollisionCase {
    const char* label;
    QList<QByteArray> signedPaths;
    QList<ManifestEntry> entries;
    std::optional<std::pair<QByteArray, QByteArray>> collision;
};

void PrintTo(const CollisionCase& c, std::ostream* out)
{
    *out << c.label;
}

// Rows that would land on one file of the installation, whose names the local path rules do not tell apart.
ManifestEntry row(const char* name, const char* type)
{
    return {name, type, {}, {}};
}

const CollisionCase kCollisionCases[] = {
    {"apart", {"bin/a.exe", "reports/a.exe"}, {row("bin/a.exe", "BIN"), row("reports/a.exe", "reports")}, std::nullopt},
    {"two_cases_of_one_file",
     {"reports/Daily.txt", "reports/daily.txt"},
     {row("reports/Daily.txt", "reports"), row("reports/daily.txt", "reports")},
     std::pair<QByteArray, QByteArray>{"reports/Daily.txt", "reports/daily.txt"}},
    // A program lands at the top of the installation, beside the release's other top files.
    {"a_program_and_a_top_file",
     {"bin/Prog.exe", "prog.exe"},
     {row("bin/Prog.exe", "BIN"), row("prog.exe", "files")},
     std::pair<QByteArray, QByteArray>{"bin/Prog.exe", "prog.exe"}},
    {"folders_differing_in_case",
     {"Data/t.dat", "data/t.dat"},
     {row("Data/t.dat", "data"), row("data/t.dat", "data")},
     std::pair<QByteArray, QByteArray>{"Data/t.dat", "data/t.dat"}},
    // One signed file named twice, with either separator or in other letters, is one row, not two.
    {"one_file_named_twice",
     {"scripts/5.sql"},
     {row("scripts/5.sql", "SCRIPTS"), row("scripts\\5.sql", "SCRIPTS"), row("Scripts/5.SQL", "SCRIPTS")},
     std::nullopt},
    // A row whose file is not signed installs nothing: its download fails on its own.
    {"unsigned_rows_take_no_file",
     {"reports/daily.txt"},
     {row("reports/daily.txt", "reports"), row("Reports/DAILY.txt", "reports"), row("reports/Daily.TXT", "reports")},
     std::nullopt},
};

class CollidingPathsOf : public testing::TestWithParam<CollisionCase> {};

TEST_P(CollidingPathsOf, NamesTheFirstTwoFilesThatWouldBeOne)
{
    const CollisionCase& c = GetParam();
    const std::optional<CollidingPaths> found = collidingPaths(c.entries, SignedNames(c.signedPaths));
    ASSERT_EQ(found.has_value(), c.collision.has_value());
    if (found) {
        EXPECT_EQ(found->first, c.collision->first);
        EXPECT_EQ(found->second, c.collision->second);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, CollidingPathsOf, testing::ValuesIn(kCollisionCases),
                         [](const testing::TestParamInfo<CollisionCase>& tested) {
                             return std::string(tested.param.label);
                         });

} // namespace
} // namespace au::test
