#include "common/error.h"
#include "signing/secret_key.h"
#include "verify/minisign.h"
#include "verify/release_check.h"
#include "verify/row_path.h"

#include <QMap>

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace minisign = au::verify::minisign;
using au::verify::DigestList;
using au::verify::ReleaseCheck;
using au::verify::Sha256;

// A product folder's signed list of two files, and the key that signed it.
class SignedRelease : public ::testing::Test {
protected:
    SignedRelease()
    {
        DigestList list;
        list.set("bin/prog.exe", Sha256::of("program"));
        list.set("scripts/12.sql", Sha256::of("update t set a = 1;"));
        m_sums = list.format();
        m_minisig = sign(m_sums);
    }

    [[nodiscard]] QByteArray sign(const QByteArray& sums) const
    {
        return m_key
            .sign(sums, minisign::defaultTrustedComment(1797312250, "SHA256SUMS", minisign::Algorithm::Prehashed))
            .fileText();
    }

    [[nodiscard]] ReleaseCheck check() const
    {
        return ReleaseCheck::fromFiles(m_key.publicKey().base64(), m_sums, m_minisig);
    }

    minisign::SecretKey m_key = minisign::SecretKey::generate();
    QByteArray m_sums;
    QByteArray m_minisig;
};

// The refusal as the log writes it: its reason code in front of the English text, "[E-SIG-KEY] No ...".
QString failureOf(const std::function<void()>& action)
{
    try {
        action();
        return {};
    } catch (const au::VerifyFailure& failure) {
        return failure.logged();
    }
}

// Whether failure carries code and its text contains part.
::testing::AssertionResult refusedWith(const QString& failure, const char* code, const char* part)
{
    if (failure.startsWith(QStringLiteral("[%1] ").arg(QLatin1String(code))) &&
        failure.contains(QString::fromUtf8(part))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "wanted [" << code << "] and \"" << part << "\", got "
                                         << failure.toStdString();
}

TEST_F(SignedRelease, ListedFileWithItsDigestPasses)
{
    const ReleaseCheck release = check();
    EXPECT_NO_THROW(release.expect("bin/prog.exe", Sha256::of("program")));
    EXPECT_NO_THROW(release.expect("scripts/12.sql", Sha256::of("update t set a = 1;")));
    // A whole .pub file serves as the key as well as its base64 line.
    EXPECT_NO_THROW((void)ReleaseCheck::fromFiles(m_key.publicKey().fileText(), m_sums, m_minisig));
}

TEST_F(SignedRelease, FileOutsideTheListOrWithAnotherDigestFails)
{
    const ReleaseCheck release = check();
    EXPECT_TRUE(failureOf([&] {
                    release.expect("bin/other.exe", Sha256::of("program"));
                }).contains(QStringLiteral("not in the signed digest list")));
    EXPECT_TRUE(failureOf([&] {
                    release.expect("bin/prog.exe", Sha256::of("program!"));
                }).contains(QStringLiteral("does not match its digest")));
    // The path is compared exactly: the list's separators and letter case.
    EXPECT_THROW(release.expect("BIN/prog.exe", Sha256::of("program")), au::VerifyFailure);
    EXPECT_THROW(release.expect("scripts\\12.sql", Sha256::of("update t set a = 1;")), au::VerifyFailure);
}

struct ListCase {
    const char* label;
    std::function<void(QByteArray& key, QByteArray& sums, QByteArray& minisig,
                       const std::function<QByteArray(const QByteArray&)>& sign)>
        change;
    const char* failureContains;
    const char* code;
};

class ReleaseCheckRefuses : public SignedRelease, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ReleaseCheckRefuses, TheList)
{
    QByteArray key = m_key.publicKey().base64();
    QByteArray sums = m_sums;
    QByteArray minisig = m_minisig;
    GetParam().change(key, sums, minisig, [this](const QByteArray& text) { return sign(text); });
    const QString failure = failureOf([&] { (void)ReleaseCheck::fromFiles(key, sums, minisig); });
    EXPECT_TRUE(refusedWith(failure, GetParam().code, GetParam().failureContains));
}

// The publisher's release: a statement in the trusted comment and an index that the list signs.
class StatedRelease : public ::testing::Test {
protected:
    StatedRelease()
    {
        m_index.setSize("bin/prog.exe", 7);
        m_index.setSize("version.ini", 3);
        m_index.setSize(patchPath(), 2);
        m_index.addPatch("bin/prog.exe", Sha256::of("old"));
    }

    // The list of the files and of the index as it stands, signed with the statement.
    [[nodiscard]] ReleaseCheck check(const QByteArray& comment = kStatement) const
    {
        const QByteArray release = m_index.format();
        DigestList list;
        list.set("bin/prog.exe", Sha256::of("program"));
        list.set("version.ini", Sha256::of("ini"));
        list.set(patchPath(), Sha256::of("pa"));
        list.set("RELEASE", Sha256::of(release));
        for (const QByteArray& path : m_extraListed) {
            list.set(path, Sha256::of(m_extraContent.value(path, path)));
        }
        const QByteArray sums = list.format();
        return ReleaseCheck::fromFiles(m_key.publicKey().base64(), sums, m_key.sign(sums, comment).fileText());
    }

    static QByteArray patchPath() { return au::verify::ReleaseIndex::patchPathOf("bin/prog.exe", Sha256::of("old")); }

    static constexpr const char* kStatement =
        "autoupdate release product=yaodian software=8 data=12 issued=2027-01-01T00:00:00Z "
        "expires=2027-03-15T10:00:00Z";

    minisign::SecretKey m_key = minisign::SecretKey::generate();
    au::verify::ReleaseIndex m_index;
    QList<QByteArray> m_extraListed;
    QMap<QByteArray, QByteArray> m_extraContent; // an extra file's bytes; by default its path
};

TEST_F(StatedRelease, ExposesStatementSizesAndPatches)
{
    ReleaseCheck release = check();
    ASSERT_TRUE(release.statement());
    EXPECT_EQ(release.statement()->product, "yaodian");
    EXPECT_EQ(release.statement()->softwareVersion, 8);
    EXPECT_FALSE(release.hasIndex());
    EXPECT_FALSE(release.signedSize("bin/prog.exe"));
    EXPECT_TRUE(release.patches().isEmpty());

    release.acceptIndex(m_index.format());
    EXPECT_TRUE(release.hasIndex());
    EXPECT_EQ(release.signedSize("bin/prog.exe"), 7);
    EXPECT_FALSE(release.signedSize("bin/other.exe"));
    ASSERT_EQ(release.patches().size(), 1);
    EXPECT_EQ(release.patches().front().target, "bin/prog.exe");
    EXPECT_NO_THROW(release.expectContent("version.ini", "ini"));
    // Same digest is impossible with another length, so a wrong size is caught by its own check.
    m_index.setSize("version.ini", 4);
    ReleaseCheck wrongSize = check();
    wrongSize.acceptIndex(m_index.format());
    EXPECT_TRUE(
        failureOf([&] { wrongSize.expectContent("version.ini", "ini"); }).contains(QStringLiteral("signed size is 4")));
    EXPECT_THROW(release.expectContent("version.ini", "inj"), au::VerifyFailure);
    EXPECT_THROW(release.expectContent("log/8.ini", "ini"), au::VerifyFailure);
}

TEST_F(StatedRelease, PlainMinisignCommentIsNoStatementButABadStatementIsRefused)
{
    EXPECT_FALSE(check("timestamp:1797312250\tfile:SHA256SUMS\thashed").statement());
    EXPECT_TRUE(failureOf([&] {
                    (void)check("autoupdate release product=yaodian software=8");
                }).contains(QStringLiteral("release statement")));
}

struct IndexCase {
    const char* label;
    std::function<void(au::verify::ReleaseIndex& index, QList<QByteArray>& extraListed)> change;
    const char* failureContains;
    const char* code;
};

class ReleaseIndexIsRefused : public StatedRelease, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(ReleaseIndexIsRefused, Case)
{
    GetParam().change(m_index, m_extraListed);
    ReleaseCheck release = check();
    const QString failure = failureOf([&] { release.acceptIndex(m_index.format()); });
    EXPECT_TRUE(refusedWith(failure, GetParam().code, GetParam().failureContains));
    EXPECT_FALSE(release.hasIndex());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseIndexIsRefused,
    ::testing::Values(IndexCase{"ListedFileWithoutSize", [](auto&, auto& extra) { extra << "log/8.ini"; },
                                "no size for log/8.ini", "E-SIG-LIST"},
                      IndexCase{"SizeOfUnlistedFile", [](auto& index, auto&) { index.setSize("bin/evil", 1); },
                                "which SHA256SUMS does not list", "E-SIG-LIST"},
                      IndexCase{"PatchFileUnlisted",
                                [](auto& index, auto&) { index.addPatch("version.ini", au::verify::Sha256::of("x")); },
                                "patch for version.ini", "E-SIG-LIST"},
                      IndexCase{"WrongOwnSize", [](auto& index, auto&) { index.setSize("RELEASE", 1); }, "another size",
                                "E-SIG-LIST"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(StatedRelease, IndexMustBeTheSignedOne)
{
    ReleaseCheck release = check();
    const QString failure = failureOf([&] { release.acceptIndex(QByteArray(m_index.format() + "size 1 x\n")); });
    EXPECT_TRUE(refusedWith(failure, "E-SIG-DIGEST", "RELEASE does not match"));
}

// The program list is a signed file like any other, and names only listed files.
TEST_F(StatedRelease, ProgramListMustBeSignedAndNameListedFiles)
{
    const auto withPrograms = [this](const QByteArray& text) {
        m_extraListed = {"PROGRAMS"};
        m_extraContent = {{"PROGRAMS", text}};
        au::verify::ReleaseIndex index = m_index;
        index.setSize("PROGRAMS", text.size());
        std::swap(index, m_index);
        ReleaseCheck release = check();
        release.acceptIndex(m_index.format());
        std::swap(index, m_index);
        return release;
    };
    ReleaseCheck release = withPrograms("program bin/prog.exe\n");
    EXPECT_FALSE(release.isProgram("bin/prog.exe"));
    release.acceptPrograms("program bin/prog.exe\n");
    EXPECT_TRUE(release.isProgram("bin/prog.exe"));
    EXPECT_FALSE(release.isProgram("version.ini"));

    ReleaseCheck forged = withPrograms("program bin/prog.exe\n");
    EXPECT_TRUE(failureOf([&] { forged.acceptPrograms("program version.ini\n"); }).contains(QStringLiteral("signed")));
    EXPECT_FALSE(forged.isProgram("version.ini"));
    ReleaseCheck unlisted = withPrograms("program bin/other.exe\n");
    EXPECT_TRUE(failureOf([&] {
                    unlisted.acceptPrograms("program bin/other.exe\n");
                }).contains(QStringLiteral("names bin/other.exe, which SHA256SUMS does not list")));
    EXPECT_FALSE(unlisted.isProgram("bin/other.exe"));
}

TEST_F(SignedRelease, OversizedListOrSignatureIsRefusedBeforeReading)
{
    const QByteArray key = m_key.publicKey().base64();
    QByteArray sums = m_sums;
    sums.append(au::verify::kMaxDigestListBytes + 1 - sums.size(), '\n');
    EXPECT_TRUE(refusedWith(failureOf([&] { (void)ReleaseCheck::fromFiles(key, sums, sign(sums)); }), "E-SIG-LIST",
                            "more than"));
    QByteArray minisig = m_minisig;
    minisig.append(au::verify::kMaxSignatureBytes + 1 - minisig.size(), '\n');
    EXPECT_TRUE(refusedWith(failureOf([&] { (void)ReleaseCheck::fromFiles(key, m_sums, minisig); }), "E-SIG-LIST",
                            "more than"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseCheckRefuses,
    ::testing::Values(
        ListCase{"NoKeyConfigured", [](auto& key, auto&, auto&, auto&) { key = " \n"; }, "No public key", "E-SIG-KEY"},
        ListCase{"KeyNotReadable", [](auto& key, auto&, auto&, auto&) { key = "RWQ-not-a-key"; }, "public key",
                 "E-SIG-KEY"},
        ListCase{"Unsigned", [](auto&, auto&, auto& minisig, auto&) { minisig.clear(); }, "not signed",
                 "E-SIG-MISSING"},
        ListCase{"SignatureMalformed", [](auto&, auto&, auto& minisig, auto&) { minisig = "untrusted comment: x\n"; },
                 "not a minisign signature file", "E-SIG-BAD"},
        ListCase{"ListChanged",
                 [](auto&, auto& sums, auto&, auto&) {
                     sums.replace(0, 1, sums.startsWith('0') ? QByteArray("1") : QByteArray("0"));
                 },
                 "does not match", "E-SIG-BAD"},
        ListCase{"SignedByAnotherKey",
                 [](auto& key, auto&, auto&, auto&) { key = minisign::SecretKey::generate().publicKey().base64(); },
                 "not with the trusted key", "E-SIG-KEY"},
        // A list that the right key signed but that is not a digest list is still refused.
        ListCase{"SignedButMalformed",
                 [](auto&, auto& sums, auto& minisig, auto& sign) {
                     sums += "not a line\n";
                     minisig = sign(sums);
                 },
                 "Line 3", "E-SIG-LIST"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

struct RowCase {
    QByteArray caption;
    QByteArray kind;
    QByteArray path;
};

class PathOfRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(PathOfRow, NamesTheFileInTheList)
{
    EXPECT_EQ(ReleaseCheck::pathOfRow(GetParam().caption, GetParam().kind), GetParam().path)
        << GetParam().caption.toStdString() << " / " << GetParam().kind.toStdString();
    EXPECT_EQ(au::verify::rowPathOf(GetParam().caption, GetParam().kind).path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PathOfRow,
    ::testing::Values(RowCase{"bin/prog.exe", "BIN", "bin/prog.exe"},
                      // Any four-character prefix is the BIN folder, in any case of the kind.
                      RowCase{"Bin\\prog.exe", "bin", "bin/prog.exe"}, RowCase{"xxxxprog.exe", "Bin", "bin/prog.exe"},
                      RowCase{"bin/sub\\x.dll", "BIN", "bin/sub\\x.dll"}, RowCase{"bin/", "BIN", "bin/"},
                      RowCase{"bin", "BIN", "bin/"}, RowCase{"", "BIN", "bin/"},
                      // Only a to z change case: a dotless capital I or a full-width letter is another kind.
                      RowCase{"xxxxprog.exe", "B\xc4\xb0N", "xxxxprog.exe"},
                      RowCase{"scripts/12.sql", "SCRIPTS", "scripts/12.sql"},
                      RowCase{"scripts\\12.sql", "Scripts", "scripts/12.sql"},
                      RowCase{"data\\sub\\a.dat", "data", "data/sub/a.dat"}, RowCase{"log/7.ini", "", "log/7.ini"},
                      // 0x5C as the second byte of a GBK character is not a separator.
                      RowCase{"data\\\x81\\.txt", "data", "data/\x81\\.txt"},
                      RowCase{"\xb1\xed\\a", "other", "\xb1\xed/a"}),
    [](const auto& testInfo) { return "Row" + std::to_string(testInfo.index); });

struct KeyCase {
    const char* label;
    QByteArray captionA;
    QByteArray kindA;
    QByteArray captionB;
    QByteArray kindB;
    bool same;
};

class RowKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RowKey, TellsWhetherTwoRowsNameOneFile)
{
    const auto& c = GetParam();
    EXPECT_EQ(au::verify::rowPathOf(c.captionA, c.kindA).key == au::verify::rowPathOf(c.captionB, c.kindB).key, c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowKey,
    ::testing::Values(KeyCase{"Separators", "scripts\\3.sql", "SCRIPTS", "scripts/3.sql", "SCRIPTS", true},
                      KeyCase{"LetterCase", "Scripts/3.SQL", "SCRIPTS", "scripts/3.sql", "scripts", true},
                      // The kind does not change the file: a script listed again under another kind is one file.
                      KeyCase{"OtherKind", "scripts/3.sql", "data", "scripts/3.sql", "SCRIPTS", true},
                      KeyCase{"BinPrefix", "bin\\Prog.exe", "BIN", "xxxxprog.EXE", "bin", true},
                      KeyCase{"OtherFile", "scripts/3.sql", "SCRIPTS", "scripts/4.sql", "SCRIPTS", false},
                      // A GBK character whose second byte is 0x5C or a capital letter stays as it is.
                      KeyCase{"GbkSecondByteBackslash", "d/\x81\\.txt", "d", "d/\x81/.txt", "d", false},
                      KeyCase{"GbkSecondByteLetter", "d/\x81\x41.txt", "d", "d/\x81\x61.txt", "d", false},
                      KeyCase{"GbkSameCharacter", "D\\\xb1\xed.TXT", "d", "d/\xb1\xed.txt", "d", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

} // namespace
