// Agreement with Debian's minisign in both directions: what this code signs, minisign accepts, and
// what minisign signs, this code accepts; and the key files of each work in the other.

#include "common/error.h"
#include "harness/test_paths.h"
#include "process_runner.h"
#include "signing/secret_key.h"
#include "verify/minisign.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

namespace minisign = au::verify::minisign;
using minisign::Algorithm;
using minisign::PublicKey;
using minisign::SecretKey;
using minisign::Signature;

const QByteArray kList = "5f4020927dfd5ec578f48bb987486f40041d6894410b3c596d0579a9e623823a  bin/prog.exe\n";

class MinisignCli : public ::testing::TestWithParam<Algorithm> {
protected:
    [[nodiscard]] QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    // minisign -V on a file and its .minisig beside it.
    [[nodiscard]] int minisignVerify(const char* publicKeyFile, const char* file) const
    {
        return au::test::runProgram(
                   au::test::minisignProgram(),
                   {QStringLiteral("-V"), QStringLiteral("-p"), path(publicKeyFile), QStringLiteral("-m"), path(file)})
            .exitCode;
    }

    void minisignSign(const char* secretKeyFile, const char* file, const QStringList& extra = {}) const
    {
        const auto result = au::test::runProgram(au::test::minisignProgram(),
                                                 QStringList{QStringLiteral("-S"), QStringLiteral("-s"),
                                                             path(secretKeyFile), QStringLiteral("-m"), path(file)} +
                                                     extra);
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    }

    [[nodiscard]] static QStringList legacyFlag(Algorithm algorithm)
    {
        return algorithm == Algorithm::Legacy ? QStringList{QStringLiteral("-l")} : QStringList{};
    }

    QTemporaryDir m_dir;
};

TEST_P(MinisignCli, OurSignaturePassesMinisign)
{
    const SecretKey key = SecretKey::generate();
    au::test::writeFile(path("ours.pub"), key.publicKey().fileText());
    au::test::writeFile(path("SHA256SUMS"), kList);
    au::test::writeFile(
        path("SHA256SUMS.minisig"),
        key.sign(kList, minisign::defaultTrustedComment(1797312250, "SHA256SUMS", GetParam()), GetParam()).fileText());
    EXPECT_EQ(minisignVerify("ours.pub", "SHA256SUMS"), 0);

    // minisign must really be checking: the same signature over a changed list is refused.
    au::test::writeFile(path("SHA256SUMS"),
                        kList + "0000000000000000000000000000000000000000000000000000000000000000  x\n");
    EXPECT_NE(minisignVerify("ours.pub", "SHA256SUMS"), 0);
}

TEST_P(MinisignCli, MinisignSignaturePassesOurs)
{
    const auto made = au::test::runProgram(au::test::minisignProgram(),
                                           {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                                            path("theirs.pub"), QStringLiteral("-s"), path("theirs.key")});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    au::test::writeFile(path("SHA256SUMS"), kList);
    minisignSign("theirs.key", "SHA256SUMS",
                 legacyFlag(GetParam()) + QStringList{QStringLiteral("-t"), QStringLiteral("release 7")});

    const PublicKey key = PublicKey::parse(au::test::readFile(path("theirs.pub")));
    const Signature signature = Signature::parse(au::test::readFile(path("SHA256SUMS.minisig")));
    EXPECT_EQ(signature.algorithm, GetParam());
    EXPECT_EQ(signature.trustedComment, QByteArray("release 7"));
    EXPECT_NO_THROW(minisign::verify(key, signature, kList));
    EXPECT_THROW(minisign::verify(key, signature, QByteArray(kList + "\n")), au::VerifyFailure);
    EXPECT_THROW(minisign::verify(SecretKey::generate().publicKey(), signature, kList), au::VerifyFailure);
}

TEST_P(MinisignCli, KeyFilesWorkBothWays)
{
    // Our secret key file signs in minisign.
    const SecretKey ours = SecretKey::generate();
    au::test::writeFile(path("ours.key"), ours.fileText());
    au::test::writeFile(path("ours.pub"), ours.publicKey().fileText());
    au::test::writeFile(path("a.txt"), kList);
    minisignSign("ours.key", "a.txt", legacyFlag(GetParam()));
    EXPECT_EQ(minisignVerify("ours.pub", "a.txt"), 0);
    EXPECT_NO_THROW(
        minisign::verify(ours.publicKey(), Signature::parse(au::test::readFile(path("a.txt.minisig"))), kList));

    // minisign's password-less secret key file signs here.
    const auto made = au::test::runProgram(au::test::minisignProgram(),
                                           {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                                            path("theirs.pub"), QStringLiteral("-s"), path("theirs.key")});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const SecretKey theirs = SecretKey::parse(au::test::readFile(path("theirs.key")));
    EXPECT_EQ(theirs.publicKey().base64(), PublicKey::parse(au::test::readFile(path("theirs.pub"))).base64());
    au::test::writeFile(path("b.txt"), kList);
    au::test::writeFile(path("b.txt.minisig"), theirs.sign(kList, "made here", GetParam()).fileText());
    EXPECT_EQ(minisignVerify("theirs.pub", "b.txt"), 0);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, MinisignCli, ::testing::Values(Algorithm::Prehashed, Algorithm::Legacy),
                         [](const auto& testInfo) {
                             return testInfo.param == Algorithm::Prehashed ? "Prehashed" : "Legacy";
                         });

} // namespace
