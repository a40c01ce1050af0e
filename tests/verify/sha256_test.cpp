#include "signing/blake2b.h"
#include "verify/sha256.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

using au::verify::Digest;
using au::verify::Sha256;

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return bytes;
}

struct HashCase {
    const char* label;
    QByteArray input;
    const char* sha256;
};

class Sha256Vectors : public ::testing::TestWithParam<HashCase> {};

// Fed whole and in pieces of every awkward size, including pieces that straddle the 64-byte blocks.
TEST_P(Sha256Vectors, SameDigestWholeAndInPieces)
{
    const HashCase& c = GetParam();
    EXPECT_EQ(au::verify::digestToHex(Sha256::of(c.input)), QByteArray(c.sha256));
    for (const qsizetype piece : {1, 3, 63, 64, 65, 1000}) {
        Sha256 sha;
        for (qsizetype at = 0; at < c.input.size(); at += piece) {
            sha.update(QByteArrayView(c.input).sliced(at, std::min(piece, c.input.size() - at)));
        }
        EXPECT_EQ(au::verify::digestToHex(sha.finish()), QByteArray(c.sha256)) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(HashCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      HashCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      HashCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      HashCase{"MillionA", QByteArray(1000000, 'a'),
                               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(Sha256, FinishStartsAfresh)
{
    Sha256 sha;
    sha.update("first file");
    (void)sha.finish();
    sha.update("abc");
    EXPECT_EQ(sha.finish(), Sha256::of("abc"));
}

TEST(Sha256, HexReadsBothCasesAndRefusesAnythingElse)
{
    const Digest abc = Sha256::of("abc");
    const QByteArray hex = au::verify::digestToHex(abc);
    EXPECT_EQ(au::verify::digestFromHex(hex), abc);
    EXPECT_EQ(au::verify::digestFromHex(hex.toUpper()), abc);
    for (const QByteArray& bad :
         QList<QByteArray>{hex.chopped(1), QByteArray(hex + "0"), QByteArray(hex).replace(10, 1, "g"),
                           QByteArray(hex).replace(0, 1, " "), QByteArray()}) {
        EXPECT_FALSE(au::verify::digestFromHex(bad).has_value()) << bad.constData();
    }
}

struct Blake2Case {
    qsizetype inputSize;
    int outputBytes;
    const char* hex;
};

class Blake2b : public ::testing::TestWithParam<Blake2Case> {};

// Lengths around the 128-byte block, where the last-block rule of BLAKE2b goes wrong first.
TEST_P(Blake2b, MatchesReferenceDigests)
{
    const Blake2Case& c = GetParam();
    EXPECT_EQ(au::verify::blake2b(pattern(c.inputSize), c.outputBytes).toHex(), QByteArray(c.hex));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Blake2b,
    ::testing::Values(
        Blake2Case{0, 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        Blake2Case{1, 32, "e88bd757ad5b9bedf372d8d3f0cf6c962a469db61a265f6418e1ffed86da29ec"},
        Blake2Case{127, 32, "7eb3d4fe699cedc52282a1c091627822fe7790ef178af8269c0261d367931246"},
        Blake2Case{128, 32, "6afdad1409d770bce274b62a69123c97c86ffb40ce9708f3ff9ae4cbba8ba080"},
        Blake2Case{129, 32, "69e98b10112e4b7ae396bfbddaee75cc5fe6a9dc1fffc2b11e7c0fc48de04ae5"},
        Blake2Case{255, 32, "79133c6c55eafb6dd1aa1d75fe1622b86492ce7093b81ba85f29205f6d3a7a78"},
        Blake2Case{256, 32, "fabff1fa6173588d4cecdeade31b3237760d62664249e44f621deba4b94367ad"},
        Blake2Case{257, 32, "c069dcc3628f1598cd4f058da809c5f1c3a4ad536acd12dc514bcc0753f71f8c"},
        Blake2Case{1000, 32, "655483217562ae552fae4c276411ebd441ae1615754212965b82aee8aa76e9d8"},
        Blake2Case{
            128, 64,
            "a4d40e9fac2f4491cc7c048202589a43de09be6e0a9e16efe8765eb2fe2c9395d27417f6e21256f26d90a1315d76e51db004"
            "5e934a29c8dae2150a4484ad5d87"},
        Blake2Case{
            129, 64,
            "0263b9cb461cd36c77452119f6920ce4a95a9c47f48f241377dc33d09732464c30295c38590761f1b16464f4fa54bbb37e95"
            "c6e664adf7b66800b71ffec75503"}),
    [](const auto& testInfo) {
        return "Bytes" + std::to_string(testInfo.param.inputSize) + "To" + std::to_string(testInfo.param.outputBytes);
    });

TEST(Blake2b, RfcVectorAndOddLength)
{
    EXPECT_EQ(
        au::verify::blake2b("abc", 64).toHex(),
        QByteArray("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
                   "18d38aa8dbf1925ab92386edd4009923"));
    EXPECT_EQ(au::verify::blake2b("abc", 20).toHex(), QByteArray("384264f676f39536840523f284921cdc68b6846b"));
}

} // namespace
