#include "common/tls_fingerprint.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace {

using au::parseTlsFingerprint;

const QByteArray kDigits = "0146a3bd5e7f0c9218d4aa61b03e55c7d9f1284e6ab79c03d5e8f12a4b6c7d90";

// The digits with a colon after every second one and in capitals, as openssl prints them.
QByteArray printedDigits()
{
    QByteArray printed;
    for (qsizetype i = 0; i < kDigits.size(); i += 2) {
        printed += QByteArray(i > 0 ? ":" : "") + kDigits.mid(i, 2).toUpper();
    }
    return printed;
}

struct FingerprintCase {
    const char* name;
    QByteArray text;
    bool accepted;
};

void PrintTo(const FingerprintCase& c, std::ostream* out)
{
    *out << c.name;
}

class TlsFingerprintTest : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(TlsFingerprintTest, ReadsTheDigitsOrNothing)
{
    const std::optional<QByteArray> read = parseTlsFingerprint(GetParam().text);
    EXPECT_EQ(read, GetParam().accepted ? std::optional<QByteArray>(kDigits) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TlsFingerprintTest,
    ::testing::Values(
        FingerprintCase{"OpensslLine", QByteArray("sha256 Fingerprint=") + printedDigits(), true},
        FingerprintCase{"OpensslLineOfOpenssl1", QByteArray("SHA256 Fingerprint=") + printedDigits() + "\n", true},
        FingerprintCase{"AfterTheEquals", printedDigits(), true}, FingerprintCase{"BareLowerCase", kDigits, true},
        FingerprintCase{"BareUpperCase", kDigits.toUpper(), true},
        FingerprintCase{"BlanksAround", QByteArray("  ") + kDigits + "\t", true},
        FingerprintCase{"BlanksAroundTheEquals", QByteArray("sha256 Fingerprint = ") + printedDigits(), true},
        FingerprintCase{"Sha1Line", QByteArray("SHA1 Fingerprint=") + printedDigits(), false},
        FingerprintCase{"OtherNameBeforeEquals", QByteArray("md5=") + kDigits, false},
        FingerprintCase{"TooShort", kDigits.chopped(2), false}, FingerprintCase{"TooLong", kDigits + "00", false},
        FingerprintCase{"NotHex", QByteArray(64, 'g'), false}, FingerprintCase{"Empty", "", false},
        FingerprintCase{"BlankInside", kDigits.left(32) + QByteArray(" ") + kDigits.mid(32), false},
        FingerprintCase{"OnlyThePrefix", "sha256 Fingerprint=", false}),
    [](const ::testing::TestParamInfo<FingerprintCase>& tested) { return std::string(tested.param.name); });

} // namespace
