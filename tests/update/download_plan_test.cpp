#include "harness/qt_printers.h"
#include "update/download_plan.h"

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

} // namespace
} // namespace au::test
