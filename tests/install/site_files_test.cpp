// The bits a program of a release gets, and a site's own settings files merged with a release's.
#include "install/program_mode.h"
#include "install/site_settings.h"

#include <gtest/gtest.h>

namespace {

struct ModeCase {
    unsigned umask;
    std::uint32_t program; // 0755 less the umask
};

class NewProgramMode : public ::testing::TestWithParam<ModeCase> {};

// A staged file is 0666 less the umask; a new program gets 0755 less the same umask.
TEST_P(NewProgramMode, IsNoMoreThan0755LessTheUmask)
{
    const std::uint32_t staged = 0666U & ~GetParam().umask;
    EXPECT_EQ(au::newProgramMode(staged), GetParam().program) << std::oct << GetParam().umask;
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewProgramMode,
                         ::testing::Values(ModeCase{022, 0755}, ModeCase{002, 0755}, ModeCase{027, 0750},
                                           ModeCase{077, 0700}, ModeCase{007, 0750}, ModeCase{0, 0755}));

TEST(ExecutableMode, AddsExecuteForWhoeverMayReadAndItsOwner)
{
    EXPECT_EQ(au::executableMode(0644), 0755U);
    EXPECT_EQ(au::executableMode(0640), 0750U);
    EXPECT_EQ(au::executableMode(0600), 0700U);
    EXPECT_EQ(au::executableMode(0200), 0300U);
    EXPECT_EQ(au::executableMode(04644), 04755U); // other bits stay as they were
}

TEST(SiteSettingsFile, IsOneOfTheTwoAtTheTopInAnyCase)
{
    EXPECT_TRUE(au::isSiteSettingsFile("Davazire.inf"));
    EXPECT_TRUE(au::isSiteSettingsFile("DAVAZIRE.INF"));
    EXPECT_TRUE(au::isSiteSettingsFile("autoupdate.ini"));
    EXPECT_FALSE(au::isSiteSettingsFile("data/Davazire.inf"));
    EXPECT_FALSE(au::isSiteSettingsFile("Davazire.inf.bak"));
}

struct MergeCase {
    const char* label;
    QByteArray site;
    QByteArray shipped;
    QByteArray merged;
};

class MergedSiteSettings : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedSiteSettings, KeepsTheSitesValuesAndTakesOnlyNewKeys)
{
    EXPECT_EQ(au::mergedSiteSettings(GetParam().site, GetParam().shipped), GetParam().merged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergedSiteSettings,
    ::testing::Values(
        MergeCase{"SiteKeysWin", "[qmdatacont]\r\nupdate=site.example\r\nproductdir=/p/\r\n",
                  "[qmdatacont]\r\nupdate=vendor.example\r\nproductdir=/v/\r\n",
                  "[qmdatacont]\r\nupdate=site.example\r\nproductdir=/p/\r\n"},
        MergeCase{"NewKeyJoinsItsSection", "[qmdatacont]\r\nupdate=site\r\n[System_usestring]\r\nSys_name=a.exe\r\n",
                  "[qmdatacont]\r\nreport=daily\r\n[System_usestring]\r\nSys_name=b.exe\r\n",
                  "[qmdatacont]\r\nupdate=site\r\nreport=daily\r\n[System_usestring]\r\nSys_name=a.exe\r\n"},
        MergeCase{"NewSectionAtTheEnd", "[deployment]\r\npublic_key=SITE\r\n",
                  "[deployment]\r\npublic_key=VENDOR\r\n[printing]\r\npaper=A4\r\n",
                  "[deployment]\r\npublic_key=SITE\r\n[printing]\r\npaper=A4\r\n"},
        // Names are matched as readers match them, without regard to case; an empty value is a value.
        MergeCase{"KeysInOtherLetters", "[QMDATACONT]\r\nUPDATE=site\r\ndatabase=\r\n",
                  "[qmdatacont]\r\nupdate=vendor\r\nDatabase=vendor_db\r\n",
                  "[QMDATACONT]\r\nUPDATE=site\r\ndatabase=\r\n"},
        // The first of two keys of one name is the one a reader sees; the second adds nothing.
        MergeCase{"ShippedKeyTwice", "[a]\r\nx=1\r\n", "[a]\r\ny=first\r\ny=second\r\n", "[a]\r\nx=1\r\ny=first\r\n"}),
    [](const auto& tested) { return std::string(tested.param.label); });

} // namespace
