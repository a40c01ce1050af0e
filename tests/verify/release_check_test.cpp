#include "common/error.h"
#include "signing/secret_key.h"
#include "verify/minisign.h"
#include "verify/release_check.h"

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

QString failureOf(const std::function<void()>& action)
{
    try {
        action();
        return {};
    } catch (const au::VerifyFailure& failure) {
        return failure.text();
    }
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
};

class ReleaseCheckRefuses : public SignedRelease, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ReleaseCheckRefuses, TheList)
{
    QByteArray key = m_key.publicKey().base64();
    QByteArray sums = m_sums;
    QByteArray minisig = m_minisig;
    GetParam().change(key, sums, minisig, [this](const QByteArray& text) { return sign(text); });
    const QString failure = failureOf([&] { (void)ReleaseCheck::fromFiles(key, sums, minisig); });
    EXPECT_TRUE(failure.contains(QString::fromUtf8(GetParam().failureContains))) << failure.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseCheckRefuses,
    ::testing::Values(
        ListCase{"NoKeyConfigured", [](auto& key, auto&, auto&, auto&) { key = " \n"; }, "No public key"},
        ListCase{"KeyNotReadable", [](auto& key, auto&, auto&, auto&) { key = "RWQ-not-a-key"; }, "public key"},
        ListCase{"Unsigned", [](auto&, auto&, auto& minisig, auto&) { minisig.clear(); }, "not signed"},
        ListCase{"SignatureMalformed", [](auto&, auto&, auto& minisig, auto&) { minisig = "untrusted comment: x\n"; },
                 "not a minisign signature file"},
        ListCase{"ListChanged",
                 [](auto&, auto& sums, auto&, auto&) {
                     sums.replace(0, 1, sums.startsWith('0') ? QByteArray("1") : QByteArray("0"));
                 },
                 "does not match"},
        ListCase{"SignedByAnotherKey",
                 [](auto& key, auto&, auto&, auto&) { key = minisign::SecretKey::generate().publicKey().base64(); },
                 "not with the trusted key"},
        // A list that the right key signed but that is not a digest list is still refused.
        ListCase{"SignedButMalformed",
                 [](auto&, auto& sums, auto& minisig, auto& sign) {
                     sums += "not a line\n";
                     minisig = sign(sums);
                 },
                 "Line 3"}),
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

} // namespace
