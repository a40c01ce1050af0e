#include "common/error.h"
#include "verify/release_statement.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using au::verify::ClientView;
using au::verify::judgeStatement;
using au::verify::ReleaseStatement;
using au::verify::StatementRefusal;

// 2027-03-15T10:00:00Z
constexpr std::int64_t kExpiry = 1805104800;
// 2027-01-01T08:30:00Z
constexpr std::int64_t kIssued = 1798792200;

ReleaseStatement statement()
{
    return {"updates/yaodian", 8, 12, kIssued, kExpiry, {}};
}

TEST(ReleaseStatement, HasOneTextThatReadsBack)
{
    const ReleaseStatement s = statement();
    EXPECT_EQ(s.format(), QByteArray("autoupdate release product=updates/yaodian software=8 data=12 "
                                     "issued=2027-01-01T08:30:00Z expires=2027-03-15T10:00:00Z"));
    EXPECT_EQ(ReleaseStatement::parse(s.format()), s);
    EXPECT_TRUE(ReleaseStatement::looksLikeStatement(s.format()));
    EXPECT_FALSE(ReleaseStatement::looksLikeStatement("timestamp:1797312250\tfile:SHA256SUMS\thashed"));
}

TEST(ReleaseStatement, TheProductIsTheWholeFolderWithoutItsOuterSlashes)
{
    EXPECT_EQ(au::verify::productPathOf("/updates/yaodian/"), "updates/yaodian");
    EXPECT_EQ(au::verify::productPathOf("/qmxt_autoupdate/yaodian/"), "qmxt_autoupdate/yaodian");
    EXPECT_EQ(au::verify::productPathOf("yaodian"), "yaodian");
    EXPECT_EQ(au::verify::productPathOf("//a//b//"), "a//b");
}

TEST(ReleaseStatement, ProductBytesThatAreNotPrintableAsciiAreEncoded)
{
    const ReleaseStatement s{"q/\xd2\xa9 50%\x7f", 1, 2147483647, 0, 0, {}};
    const QByteArray text = s.format();
    EXPECT_EQ(text, QByteArray("autoupdate release product=q/%D2%A9%2050%25%7F software=1 data=2147483647 "
                               "issued=1970-01-01T00:00:00Z expires=1970-01-01T00:00:00Z"));
    EXPECT_EQ(ReleaseStatement::parse(text), s);
}

// Fields a later publisher adds after the expiry: an updater that does not know them keeps them and passes
// them over, so a statement can grow without cutting off the sites that run this updater.
TEST(ReleaseStatement, FieldsAddedLaterAreKeptAndIgnored)
{
    const QByteArray text = statement().format() + " rollout=25 key-id=4A7C9E01 format=1";
    const ReleaseStatement read = ReleaseStatement::parse(text);
    EXPECT_EQ(read.product, "updates/yaodian");
    EXPECT_EQ(read.expiresAt, kExpiry);
    const QList<std::pair<QByteArray, QByteArray>> later = {{"rollout", "25"}, {"key-id", "4A7C9E01"}, {"format", "1"}};
    EXPECT_EQ(read.laterFields, later);
    EXPECT_EQ(read.format(), text);
    ClientView client{"updates/yaodian", 8, 12, std::nullopt, QDateTime::fromSecsSinceEpoch(kIssued, Qt::UTC)};
    EXPECT_TRUE(judgeStatement(read, client).accepted());
}

// A change that this updater must not pass over raises the format: it is refused as such, asking for a
// newer updater, whatever else the statement then holds.
TEST(ReleaseStatement, AHigherFormatIsRefusedAskingForANewerUpdater)
{
    const QList<QByteArray> texts = {statement().format() + " format=2",
                                     "autoupdate release product=updates/yaodian software=eight format=7",
                                     statement().format() + " format=10 rollout=1"};
    for (const QByteArray& text : texts) {
        try {
            (void)ReleaseStatement::parse(text);
            ADD_FAILURE() << "accepted: " << text.toStdString();
        } catch (const au::VerifyFailure& failure) {
            EXPECT_STREQ(failure.reasonCode().name, "E-SIG-FORMAT") << text.toStdString();
            EXPECT_TRUE(failure.text().contains(QStringLiteral("update the updater"))) << failure.text().toStdString();
        }
    }
}

struct BadText {
    const char* label;
    QByteArray text;
};

class ReleaseStatementRefuses : public ::testing::TestWithParam<BadText> {};

// Every malformed statement is refused as no statement of a release, whatever is wrong with it.
TEST_P(ReleaseStatementRefuses, Text)
{
    try {
        (void)ReleaseStatement::parse(GetParam().text);
        ADD_FAILURE() << "accepted: " << GetParam().text.toStdString();
    } catch (const au::VerifyFailure& failure) {
        EXPECT_EQ(failure.reasonCode().text(), QStringLiteral("E-SIG-STATEMENT")) << failure.logged().toStdString();
    }
}

const QByteArray kGood = "autoupdate release product=yaodian software=8 data=12 issued=2027-01-01T08:30:00Z "
                         "expires=2027-03-15T10:00:00Z";

QByteArray with(const char* from, const char* to)
{
    return QByteArray(kGood).replace(from, to);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseStatementRefuses,
    ::testing::Values(
        BadText{"Empty", ""}, BadText{"MinisignDefault", "timestamp:1\tfile:SHA256SUMS"},
        BadText{"NoProduct", with("product=yaodian", "product=")}, BadText{"LowerHex", with("yaodian", "ya%d2")},
        BadText{"ShortEscape", with("yaodian", "ya%D")}, BadText{"PrintableEscaped", with("yaodian", "ya%41")},
        BadText{"RawHighByte", with("yaodian", "ya\xd2\xa9")}, BadText{"ZeroVersion", with("software=8", "software=0")},
        BadText{"LeadingZero", with("software=8", "software=08")},
        BadText{"SignedVersion", with("software=8", "software=+8")},
        BadText{"VersionTooLarge", with("data=12", "data=2147483648")},
        BadText{"FieldsSwapped", with("software=8 data=12", "data=12 software=8")},
        BadText{"DoubleBlank", with(" data=", "  data=")},
        BadText{"NoExpiry", with(" expires=2027-03-15T10:00:00Z", "")},
        BadText{"NoSigningTime", with(" issued=2027-01-01T08:30:00Z", "")},
        BadText{"SigningTimeAfterExpiry", with("issued=2027-01-01T08:30:00Z expires=2027-03-15T10:00:00Z",
                                               "expires=2027-03-15T10:00:00Z issued=2027-01-01T08:30:00Z")},
        BadText{"SigningTimeLocal", with("08:30:00Z", "08:30:00")}, BadText{"LocalTime", with("10:00:00Z", "10:00:00")},
        BadText{"NotADate", with("2027-03-15", "2027-02-30")}, BadText{"NotATime", with("10:00:00Z", "24:00:00Z")},
        BadText{"Before1970", with("2027-03-15", "1969-12-31")}, BadText{"TrailingText", kGood + " extra"},
        BadText{"TrailingBlank", kGood + " "}, BadText{"CarriageReturn", kGood + "\r"},
        BadText{"LaterFieldWithoutValue", kGood + " rollout="}, BadText{"LaterFieldWithoutName", kGood + " =5"},
        BadText{"LaterFieldUpperCase", kGood + " Rollout=5"}, BadText{"LaterFieldNotALetterFirst", kGood + " 5x=5"},
        BadText{"LaterFieldHighByte", kGood + " note=\xd2\xa9"},
        BadText{"LaterFieldTwice", kGood + " rollout=5 rollout=6"},
        BadText{"FixedFieldAgain", kGood + " product=other"}, BadText{"FormatZero", kGood + " format=0"},
        BadText{"FormatNotANumber", kGood + " format=two"}, BadText{"FormatLeadingZero", kGood + " format=01"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

struct JudgeCase {
    const char* label;
    std::function<void(ClientView&)> change;
    StatementRefusal refusal;
    const char* reasonContains;
    const char* code = ""; // the refusal's reason code; none for an accepted statement
};

class JudgeStatement : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeStatement, Case)
{
    ClientView client{"updates/yaodian", 8, 12, kIssued - 86400,
                      QDateTime::fromSecsSinceEpoch(kExpiry - 3600, Qt::UTC)};
    GetParam().change(client);
    const auto verdict = judgeStatement(statement(), client);
    EXPECT_EQ(verdict.refusal, GetParam().refusal);
    EXPECT_EQ(verdict.accepted(), GetParam().refusal == StatementRefusal::None);
    EXPECT_EQ(verdict.code.text(), QString::fromLatin1(GetParam().code));
    EXPECT_TRUE(verdict.reason.english().contains(QString::fromUtf8(GetParam().reasonContains)))
        << verdict.reason.english().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeStatement,
    ::testing::Values(
        JudgeCase{"Accepted", [](ClientView&) {}, StatementRefusal::None, ""},
        JudgeCase{"FirstStatementOfTheInstallation", [](ClientView& c) { c.newestIssuedAt.reset(); },
                  StatementRefusal::None, ""},
        JudgeCase{"TheSameStatementAgain", [](ClientView& c) { c.newestIssuedAt = kIssued; }, StatementRefusal::None,
                  ""},
        // An older release served again after a newer one was accepted: a replay.
        JudgeCase{"SignedBeforeTheNewestAccepted", [](ClientView& c) { c.newestIssuedAt = kIssued + 1; },
                  StatementRefusal::Replayed, "before the release signed on 2027-01-01T08:30:01Z", "E-SIG-OLDER"},
        JudgeCase{"OtherProduct", [](ClientView& c) { c.product = "updates/yaodian2"; }, StatementRefusal::OtherProduct,
                  "productdir", "E-SIG-STATEMENT"},
        // The whole folder counts: a folder of the same name elsewhere on the server is another product.
        JudgeCase{"SameNameInAnotherFolder", [](ClientView& c) { c.product = "yaodian"; },
                  StatementRefusal::OtherProduct, "", "E-SIG-STATEMENT"},
        // Product names are bytes: another letter case is another folder on the server.
        JudgeCase{"ProductCase", [](ClientView& c) { c.product = "updates/Yaodian"; }, StatementRefusal::OtherProduct,
                  "", "E-SIG-STATEMENT"},
        JudgeCase{"SoftwareDiffersFromVersionIni", [](ClientView& c) { c.offeredSoftwareVersion = 2147483647; },
                  StatementRefusal::VersionMismatch, "version.ini offers software version 2147483647",
                  "E-SIG-STATEMENT"},
        JudgeCase{"DataDiffersFromVersionIni", [](ClientView& c) { c.offeredDataVersion = 11; },
                  StatementRefusal::VersionMismatch, "publish the release again", "E-SIG-STATEMENT"},
        // A day of clock skew is allowed; a second more is not.
        JudgeCase{"WithinSkew", [](ClientView& c) { c.now = QDateTime::fromSecsSinceEpoch(kExpiry + 86400, Qt::UTC); },
                  StatementRefusal::None, ""},
        JudgeCase{"Expired", [](ClientView& c) { c.now = QDateTime::fromSecsSinceEpoch(kExpiry + 86401, Qt::UTC); },
                  StatementRefusal::Expired, "autoupdate-publish renew", "E-SIG-EXPIRED"},
        // No statement is valid for more than 400 days, so a server cannot hold one back for longer.
        JudgeCase{"ExpiresIn400Days",
                  [](ClientView& c) { c.now = QDateTime::fromSecsSinceEpoch(kExpiry - 400LL * 86400, Qt::UTC); },
                  StatementRefusal::None, ""},
        JudgeCase{"ExpiresLaterThan400Days",
                  [](ClientView& c) { c.now = QDateTime::fromSecsSinceEpoch(kExpiry - 400LL * 86400 - 1, Qt::UTC); },
                  StatementRefusal::ExpiryTooFar, "more than 400 days", "E-SIG-EXPIRED"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

} // namespace
