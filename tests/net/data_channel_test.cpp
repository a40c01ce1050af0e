#include "net/data_channel.h"

#include <QHostAddress>

#include <gtest/gtest.h>

#include <optional>

namespace {

using au::net::activeModeCommand;
using au::net::extendedPassivePort;
using au::net::passiveModePort;

// The text of a reply as the server sent it, after its code; what a hostile server may put there.
struct PortCase {
    const char* name;
    QByteArray text;
    std::optional<quint16> port;
};

void PrintTo(const PortCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExtendedPassivePortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(ExtendedPassivePortTest, ReadsThePortOrNothing)
{
    EXPECT_EQ(extendedPassivePort(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ExtendedPassivePortTest,
    ::testing::Values(
        PortCase{"Usual", "Entering Extended Passive Mode (|||6446|)", 6446},
        PortCase{"OtherDelimiter", "Entering Extended Passive Mode (!!!6446!)", 6446},
        PortCase{"Highest", "(|||65535|)", 65535}, PortCase{"Lowest", "(|||1|)", 1},
        PortCase{"TextAfter", "ok (|||21|) now", 21}, PortCase{"StrayCloseBefore", ") (|||21|)", 21},
        // The address fields are to stay empty: the connection goes to the control host.
        PortCase{"AddressGiven", "(|2|::1|21|)", std::nullopt}, PortCase{"MixedDelimiters", "(|!|6446|)", std::nullopt},
        PortCase{"LastDelimiterDiffers", "(|||6446!)", std::nullopt}, PortCase{"PortZero", "(|||0|)", std::nullopt},
        PortCase{"PortTooLarge", "(|||65536|)", std::nullopt}, PortCase{"PortWraps", "(|||4294967297|)", std::nullopt},
        PortCase{"PortNegative", "(|||-1|)", std::nullopt}, PortCase{"PortNotANumber", "(|||64x6|)", std::nullopt},
        PortCase{"PortEmpty", "(||||)", std::nullopt}, PortCase{"TooShort", "(|||)", std::nullopt},
        PortCase{"Unclosed", "(|||6446|", std::nullopt}, PortCase{"NoParentheses", "|||6446|", std::nullopt},
        // Only the first parenthesis counts.
        PortCase{"FirstParenthesisIsOther", "(x) (|||21|)", std::nullopt}, PortCase{"Empty", "", std::nullopt},
        PortCase{"OpenOnly", "(", std::nullopt}),
    [](const ::testing::TestParamInfo<PortCase>& tested) { return std::string(tested.param.name); });

class PassiveModePortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PassiveModePortTest, ReadsThePortOrNothing)
{
    EXPECT_EQ(passiveModePort(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PassiveModePortTest,
    ::testing::Values(PortCase{"Usual", "Entering Passive Mode (127,0,0,1,4,1)", 1025},
                      PortCase{"WithoutParentheses", "Entering Passive Mode 192,0,2,1,200,10", 51210},
                      PortCase{"Highest", "(1,2,3,4,255,255)", 65535}, PortCase{"Lowest", "(1,2,3,4,0,1)", 1},
                      // The address is not read, so any address, even a foreign one, gives its port.
                      PortCase{"ForeignAddress", "(203,0,113,9,0,21)", 21},
                      // A run that breaks off is skipped; the first complete run of six counts.
                      PortCase{"NumberTooLargeFirst", "(300,1,2,3,4,5,6)", 1286},
                      PortCase{"ShortRunFirst", "1,2,3 then (10,0,0,1,0,80)", 80},
                      PortCase{"SevenNumbers", "(1,2,3,4,5,6,7)", 1286},
                      PortCase{"FiveNumbers", "(1,2,3,4,5)", std::nullopt},
                      PortCase{"ValueTooLarge", "(1,2,3,4,256,1)", std::nullopt},
                      PortCase{"PortZero", "(1,2,3,4,0,0)", std::nullopt},
                      PortCase{"SpacesBetween", "(1, 2, 3, 4, 5, 6)", std::nullopt},
                      PortCase{"NegativeNumber", "(1,2,3,4,-5,6)", std::nullopt},
                      PortCase{"TrailingComma", "(1,2,3,4,5,)", std::nullopt},
                      PortCase{"LongNumber", "(1,2,3,4,99999,6)", std::nullopt}, PortCase{"Empty", "", std::nullopt},
                      PortCase{"DigitsOnly", "1234567", std::nullopt}),
    [](const ::testing::TestParamInfo<PortCase>& tested) { return std::string(tested.param.name); });

// What PORT and EPRT name is what a PASV reply with the same numbers would give back, so the two
// sides of the data connection agree on the encoding of a port.
TEST(ActiveModeCommand, NamesTheAddressAndPortOfOurListener)
{
    EXPECT_EQ(activeModeCommand(QHostAddress(QStringLiteral("127.0.0.1")), 1025), "PORT 127,0,0,1,4,1");
    EXPECT_EQ(activeModeCommand(QHostAddress(QStringLiteral("192.0.2.200")), 65535), "PORT 192,0,2,200,255,255");
    EXPECT_EQ(activeModeCommand(QHostAddress(QStringLiteral("::1")), 2121), "EPRT |2|::1|2121|");
    // A scope belongs to our side of the link; the server cannot use it.
    EXPECT_EQ(activeModeCommand(QHostAddress(QStringLiteral("fe80::1%1")), 21), "EPRT |2|fe80::1|21|");
    // An IPv4 address reached over an IPv6 socket is still named for PORT.
    EXPECT_EQ(activeModeCommand(QHostAddress(QStringLiteral("::ffff:10.0.0.7")), 21), "PORT 10,0,0,7,0,21");

    for (const quint16 port : {quint16{1}, quint16{255}, quint16{256}, quint16{40000}, quint16{65535}}) {
        const QByteArray command = activeModeCommand(QHostAddress(QStringLiteral("10.1.2.3")), port);
        EXPECT_EQ(passiveModePort(command), port) << command.constData();
    }
}

} // namespace
