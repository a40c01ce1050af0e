#include "settings/ini_format.h"

#include <gtest/gtest.h>

namespace {

using au::IniDocument;

// A small file in the product's own shape: CR LF, GBK bytes, mixed-case names, blanks and quotes.
const QByteArray kProduct = "[QMDATACONT]\r\n"
                            "update = host.example \r\n"
                            "Client_Version=0x1A\r\n"
                            "productdir=\r\n"
                            "quoted=\"  spaced  \"\r\n"
                            "single='x'\r\n"
                            "half=\"x'\r\n"
                            "eq=a=b\r\n"
                            "gbk=\xC4\xE3\xBA\xC3\r\n"
                            "\r\n"
                            "[System_usestring]\r\n"
                            "Sys_name=product.exe\r\n"
                            "[qmdatacont]\r\n"
                            "update=second section is never read\r\n";

struct ReadCase {
    const char* section;
    const char* key;
    std::optional<QByteArray> value;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, ValueAsReaderSeesIt)
{
    const ReadCase& c = GetParam();
    EXPECT_EQ(IniDocument::parse(kProduct).value(c.section, c.key), c.value) << c.section << "/" << c.key;
}

INSTANTIATE_TEST_SUITE_P(Values, IniRead,
                         ::testing::Values(ReadCase{"qmdatacont", "update", QByteArray("host.example")},
                                           ReadCase{"qmdatacont", "CLIENT_VERSION", QByteArray("0x1A")},
                                           ReadCase{"qmdatacont", "productdir", QByteArray("")},
                                           ReadCase{"qmdatacont", "quoted", QByteArray("  spaced  ")},
                                           ReadCase{"qmdatacont", "single", QByteArray("x")},
                                           ReadCase{"qmdatacont", "half", QByteArray("\"x'")},
                                           ReadCase{"qmdatacont", "eq", QByteArray("a=b")},
                                           ReadCase{"qmdatacont", "gbk", QByteArray("\xC4\xE3\xBA\xC3")},
                                           ReadCase{"system_usestring", "sys_name", QByteArray("product.exe")},
                                           ReadCase{"qmdatacont", "missing", std::nullopt},
                                           ReadCase{"nosuchsection", "update", std::nullopt}));

TEST(IniRead, ValuesAreCutAt2047BytesWithoutSplittingACharacter)
{
    const QByteArray ascii(3000, 'a');
    EXPECT_EQ(IniDocument::parse(QByteArray("[s]\nk=" + ascii)).value("s", "k")->size(), 2047);

    // 2046 ASCII bytes and then a two-byte character: the character does not fit whole, so it goes.
    const QByteArray mixed = QByteArray(2046, 'a') + "\xC4\xE3" + "tail";
    EXPECT_EQ(*IniDocument::parse(QByteArray("[s]\nk=" + mixed)).value("s", "k"), QByteArray(2046, 'a'));
}

TEST(IniRead, KeyNamesCompareGbkTrailBytesExactly)
{
    // 0x81 0x41 and 0x81 0x61 are two different characters whose trail bytes look like 'A' and 'a'.
    const QByteArray content = "[s]\n\x81\x41=upper\n";
    EXPECT_TRUE(IniDocument::parse(content).value("s", "\x81\x41").has_value());
    EXPECT_FALSE(IniDocument::parse(content).value("s", "\x81\x61").has_value());
}

TEST(IniSections, ListedInFileOrderWithinTheBufferLimit)
{
    EXPECT_EQ(au::iniSectionNames(kProduct), (QList<QByteArray>{"QMDATACONT", "System_usestring", "qmdatacont"}));
    EXPECT_TRUE(au::iniSectionNames("").isEmpty());
    EXPECT_TRUE(au::iniSectionNames("key=value\n").isEmpty());

    // 1000 names of 19 bytes take 20 bytes each with their terminator; with the final terminator
    // 819 fit in 16384 bytes (819 * 20 + 1 = 16381) and the 820th does not.
    QByteArray many;
    for (int i = 0; i < 1000; ++i) {
        many += "[" + QByteArray::number(i).rightJustified(19, '0') + "]\r\nName=x\r\n";
    }
    const QList<QByteArray> names = au::iniSectionNames(many);
    ASSERT_EQ(names.size(), 819);
    EXPECT_EQ(names.last(), QByteArray::number(818).rightJustified(19, '0'));
}

// Read in one pass, each section answers as a reader asking for its name by value() gets it: a repeated
// name (in any letter case) reads as its first section, and names that differ only in a trail byte that
// looks like a letter are two names.
TEST(IniSections, ReadInOnePassAsAReaderByNameGetsThem)
{
    const QByteArray content = "[file1]\r\nName=a.dat\r\n"
                               "[FILE1]\r\nName=never read\r\n"
                               "[\x81\x41]\r\nName=upper trail\r\n"
                               "[\x81\x61]\r\nName=lower trail\r\n"
                               "[\xC4\xE3x]\r\nname=gbk\r\n"
                               "[\xC4\xE3X]\r\nName=gbk again\r\n"
                               "[file2]\r\ntype=data\r\n"
                               "[ab\x81]\r\nName=lead byte last\r\n"
                               "[AB\x81]\r\nName=its repeat\r\n";
    const IniDocument document = IniDocument::parse(content);
    const QList<const IniDocument::Section*> read = document.sectionsAsRead();
    ASSERT_EQ(read.size(), document.sections().size());
    QList<std::optional<QByteArray>> names;
    for (qsizetype i = 0; i < read.size(); ++i) {
        const QByteArray& name = document.sections()[i].name;
        EXPECT_EQ(IniDocument::valueIn(*read[i], "NAME"), document.value(name, "NAME")) << i;
        EXPECT_EQ(IniDocument::valueIn(*read[i], "Type"), document.value(name, "Type")) << i;
        names.append(IniDocument::valueIn(*read[i], "Name"));
    }
    EXPECT_EQ(names, (QList<std::optional<QByteArray>>{"a.dat", "a.dat", "upper trail", "lower trail", "gbk", "gbk",
                                                       std::nullopt, "lead byte last", "lead byte last"}));
}

struct WriteCase {
    const char* title;
    QByteArray before;
    const char* section;
    const char* key;
    const char* value;
    QByteArray after;
};

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyWhatItMust)
{
    const WriteCase& c = GetParam();
    EXPECT_EQ(au::iniWithValue(c.before, c.section, c.key, c.value), c.after) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, IniWrite,
    ::testing::Values(
        WriteCase{"replaces in place, keeps the key as written", "[A]\r\nx=1\r\nKey = old \r\ny=2\r\n", "a", "key",
                  "new", "[A]\r\nx=1\r\nKey=new\r\ny=2\r\n"},
        WriteCase{"appends after the last line of its section", "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", "A", "z", "3",
                  "[a]\r\nx=1\r\nz=3\r\n\r\n[b]\r\ny=2\r\n"},
        WriteCase{"appends to the last section without a final line break", "[a]\r\nx=1", "a", "z", "3",
                  "[a]\r\nx=1\r\nz=3\r\n"},
        WriteCase{"adds the section at the end", "[a]\r\nx=1\r\n", "b", "k", "v", "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
        WriteCase{"creates the content of a missing file", "", "qmdatacont", "update", "h",
                  "[qmdatacont]\r\nupdate=h\r\n"},
        WriteCase{"keeps LF files LF", "[a]\nx=1\n", "a", "y", "2", "[a]\nx=1\ny=2\n"},
        WriteCase{"writes into the first of two sections of one name", "[a]\r\nk=1\r\n[A]\r\nk=2\r\n", "a", "k", "9",
                  "[a]\r\nk=9\r\n[A]\r\nk=2\r\n"},
        WriteCase{"keeps other bytes, GBK included", "; note\r\n[a]\r\nname=\xC4\xE3\r\n", "a", "k", "\xBA\xC3",
                  "; note\r\n[a]\r\nname=\xC4\xE3\r\nk=\xBA\xC3\r\n"},
        WriteCase{"an empty value is written as empty", "[a]\r\nk=1\r\n", "a", "k", "", "[a]\r\nk=\r\n"}));

} // namespace
