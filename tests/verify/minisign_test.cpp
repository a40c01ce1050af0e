#include "common/error.h"
#include "harness/test_paths.h"
#include "signing/secret_key.h"
#include "verify/minisign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

namespace {

namespace minisign = au::verify::minisign;
using minisign::Algorithm;
using minisign::PublicKey;
using minisign::SecretKey;
using minisign::Signature;

const QByteArray kMessage = "5f4020927dfd5ec578f48bb987486f40041d6894410b3c596d0579a9e623823a  bin/prog.exe\n";

// The text of the failure that verify throws, or an empty text when it passes.
QString verifyFailure(const PublicKey& key, const Signature& signature, QByteArrayView message)
{
    try {
        minisign::verify(key, signature, message);
        return {};
    } catch (const au::VerifyFailure& failure) {
        return failure.text();
    }
}

template <typename Parse> QString parseFailure(Parse parse)
{
    try {
        (void)parse();
        return {};
    } catch (const au::VerifyFailure& failure) {
        return failure.text();
    }
}

class MinisignRoundTrip : public ::testing::TestWithParam<Algorithm> {
protected:
    SecretKey m_key = SecretKey::generate();
};

TEST_P(MinisignRoundTrip, SignatureFileVerifiesAfterWritingAndReading)
{
    const QByteArray comment = minisign::defaultTrustedComment(1797312250, "SHA256SUMS", GetParam());
    const QByteArray file = m_key.sign(kMessage, comment, GetParam()).fileText();
    const Signature read = Signature::parse(file);
    EXPECT_EQ(read.algorithm, GetParam());
    EXPECT_EQ(read.trustedComment, comment);
    EXPECT_EQ(verifyFailure(PublicKey::parse(m_key.publicKey().fileText()), read, kMessage), QString());
    EXPECT_EQ(verifyFailure(PublicKey::parse(m_key.publicKey().base64()), read, kMessage), QString());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, MinisignRoundTrip, ::testing::Values(Algorithm::Prehashed, Algorithm::Legacy),
                         [](const auto& testInfo) {
                             return testInfo.param == Algorithm::Prehashed ? "Prehashed" : "Legacy";
                         });

TEST(Minisign, TrustedCommentsAsMinisignWritesThem)
{
    EXPECT_EQ(minisign::defaultTrustedComment(1797312250, "f.txt", Algorithm::Prehashed),
              QByteArray("timestamp:1797312250\tfile:f.txt\thashed"));
    EXPECT_EQ(minisign::defaultTrustedComment(1797312250, "f.txt", Algorithm::Legacy),
              QByteArray("timestamp:1797312250\tfile:f.txt"));
    const SecretKey key = SecretKey::generate();
    EXPECT_THROW((void)key.sign(kMessage, "two\nlines"), au::VerifyFailure);
}

// Each case changes one thing between signing and checking; every one must be caught, by the check
// that its text names.
struct Tampering {
    const char* label;
    std::function<void(PublicKey& key, Signature& signature, QByteArray& message)> change;
    const char* failureContains;
};

class MinisignRejects : public ::testing::TestWithParam<Tampering> {};

TEST_P(MinisignRejects, Tampering)
{
    const SecretKey key = SecretKey::generate();
    PublicKey publicKey = key.publicKey();
    QByteArray message = kMessage;
    Signature signature = key.sign(message, minisign::defaultTrustedComment(1, "SHA256SUMS", Algorithm::Prehashed));
    ASSERT_EQ(verifyFailure(publicKey, signature, message), QString());

    GetParam().change(publicKey, signature, message);
    const QString failure = verifyFailure(publicKey, signature, message);
    EXPECT_TRUE(failure.contains(QString::fromUtf8(GetParam().failureContains))) << failure.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignRejects,
    ::testing::Values(
        Tampering{"FileChanged", [](PublicKey&, Signature&, QByteArray& m) { m[10] = 'X'; }, "does not match"},
        Tampering{"FileExtended", [](PublicKey&, Signature&, QByteArray& m) { m += "bin/evil.exe\n"; },
                  "does not match"},
        Tampering{"TrustedCommentChanged",
                  [](PublicKey&, Signature& s, QByteArray&) { s.trustedComment.replace("timestamp:1", "timestamp:2"); },
                  "trusted comment"},
        Tampering{"GlobalSignatureChanged", [](PublicKey&, Signature& s, QByteArray&) { s.globalSignature[5] ^= 1; },
                  "trusted comment"},
        Tampering{"SignatureChanged", [](PublicKey&, Signature& s, QByteArray&) { s.signature[0] ^= 0x80; },
                  "does not match"},
        // A prehashed signature relabelled as legacy must not pass as a signature of the hash itself.
        Tampering{"AlgorithmRelabelled", [](PublicKey&, Signature& s, QByteArray&) { s.algorithm = Algorithm::Legacy; },
                  "does not match"},
        Tampering{"OtherKey", [](PublicKey& k, Signature&, QByteArray&) { k = SecretKey::generate().publicKey(); },
                  "not with the trusted key"},
        // Another key that claims the signer's key id still fails on the signature itself.
        Tampering{"OtherKeyWithTheSameId",
                  [](PublicKey& k, Signature&, QByteArray&) {
                      const minisign::KeyId id = k.keyId;
                      k = SecretKey::generate().publicKey();
                      k.keyId = id;
                  },
                  "does not match"},
        Tampering{"KeyIdChanged", [](PublicKey&, Signature& s, QByteArray&) { s.keyId[7] ^= 1; },
                  "not with the trusted key"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A well-formed signature file of a fixed key, line by line, to be broken in one place per case.
struct SignatureFile {
    QByteArray untrusted = "untrusted comment: signature from minisign secret key";
    QByteArray first;
    QByteArray trusted = "trusted comment: timestamp:1\tfile:SHA256SUMS\thashed";
    QByteArray global;
    QByteArray lineEnd = "\n";

    [[nodiscard]] QByteArray text() const
    {
        return untrusted + lineEnd + first + lineEnd + trusted + lineEnd + global + lineEnd;
    }
};

SignatureFile goodSignatureFile()
{
    const SecretKey key = SecretKey::generate();
    const QList<QByteArray> lines = key.sign(kMessage, "timestamp:1\tfile:SHA256SUMS\thashed").fileText().split('\n');
    SignatureFile file;
    file.first = lines[1];
    file.global = lines[3];
    return file;
}

QByteArray reencodedWithAlgorithm(const QByteArray& base64, const char* algorithm)
{
    QByteArray bytes = QByteArray::fromBase64(base64);
    bytes.replace(0, 2, algorithm);
    return bytes.toBase64();
}

struct SignatureFileCase {
    const char* label;
    std::function<void(SignatureFile&)> change;
    const char* failureContains; // nullptr: the file must be read
};

class MinisignSignatureFiles : public ::testing::TestWithParam<SignatureFileCase> {};

TEST_P(MinisignSignatureFiles, ReadOrRefused)
{
    SignatureFile file = goodSignatureFile();
    GetParam().change(file);
    const QString failure = parseFailure([&file] { return Signature::parse(file.text()); });
    if (GetParam().failureContains == nullptr) {
        EXPECT_EQ(failure, QString());
    } else {
        EXPECT_TRUE(failure.contains(QString::fromUtf8(GetParam().failureContains))) << failure.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignSignatureFiles,
    ::testing::Values(
        SignatureFileCase{"Good", [](SignatureFile&) {}, nullptr},
        SignatureFileCase{"CrLf", [](SignatureFile& f) { f.lineEnd = "\r\n"; }, nullptr},
        SignatureFileCase{"EmptyUntrustedComment", [](SignatureFile& f) { f.untrusted = "untrusted comment:"; },
                          nullptr},
        SignatureFileCase{"NotBase64", [](SignatureFile& f) { f.first[3] = '%'; }, "not valid base64"},
        SignatureFileCase{"Truncated", [](SignatureFile& f) { f.first = f.first.left(41); }, "The signature "},
        SignatureFileCase{"ShortButValidBase64", [](SignatureFile& f) { f.first = QByteArray(60, 'x').toBase64(); },
                          "bytes instead of 74"},
        SignatureFileCase{"GlobalTooShort", [](SignatureFile& f) { f.global = QByteArray(63, 'x').toBase64(); },
                          "global signature has 63 bytes"},
        SignatureFileCase{"UnsupportedAlgorithm",
                          [](SignatureFile& f) { f.first = reencodedWithAlgorithm(f.first, "EC"); },
                          "unsupported algorithm"},
        SignatureFileCase{"NoTrustedCommentPrefix", [](SignatureFile& f) { f.trusted = "timestamp:1"; },
                          "not a minisign signature file"},
        SignatureFileCase{"NoUntrustedComment", [](SignatureFile& f) { f.untrusted = "signature"; },
                          "not a minisign signature file"},
        SignatureFileCase{"MissingGlobalSignature", [](SignatureFile& f) { f.global.clear(); },
                          "not a minisign signature file"},
        SignatureFileCase{"ExtraLine", [](SignatureFile& f) { f.global += "\nmore"; },
                          "not a minisign signature file"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(Minisign, TrustedCommentKeepsItsTrailingBlanks)
{
    const SecretKey key = SecretKey::generate();
    const QByteArray file = key.sign(kMessage, "release 5 \t").fileText();
    const Signature read = Signature::parse(file);
    EXPECT_EQ(read.trustedComment, QByteArray("release 5 \t"));
    EXPECT_EQ(verifyFailure(key.publicKey(), read, kMessage), QString());
}

struct PublicKeyCase {
    const char* label;
    std::function<QByteArray(const PublicKey&)> text;
    const char* failureContains; // nullptr: the key must be read
};

class MinisignPublicKeys : public ::testing::TestWithParam<PublicKeyCase> {};

TEST_P(MinisignPublicKeys, ReadOrRefused)
{
    const PublicKey key = SecretKey::generate().publicKey();
    const QByteArray text = GetParam().text(key);
    if (GetParam().failureContains == nullptr) {
        const PublicKey read = PublicKey::parse(text);
        EXPECT_EQ(read.keyId, key.keyId);
        EXPECT_EQ(read.key, key.key);
    } else {
        const QString failure = parseFailure([&text] { return PublicKey::parse(text); });
        EXPECT_TRUE(failure.contains(QString::fromUtf8(GetParam().failureContains))) << failure.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignPublicKeys,
    ::testing::Values(
        PublicKeyCase{"Line", [](const PublicKey& k) -> QByteArray { return k.base64(); }, nullptr},
        PublicKeyCase{"LineWithBlanks", [](const PublicKey& k) -> QByteArray { return "  " + k.base64() + " \r\n"; },
                      nullptr},
        PublicKeyCase{"File", [](const PublicKey& k) -> QByteArray { return k.fileText(); }, nullptr},
        PublicKeyCase{"FileWithCrLf",
                      [](const PublicKey& k) -> QByteArray { return k.fileText().replace("\n", "\r\n"); }, nullptr},
        PublicKeyCase{"Empty", [](const PublicKey&) -> QByteArray { return QByteArray(" \n"); }, "empty"},
        PublicKeyCase{"NotBase64", [](const PublicKey& k) -> QByteArray { return k.base64().replace(4, 1, "*"); },
                      "base64"},
        PublicKeyCase{"SignatureInstead", [](const PublicKey&) -> QByteArray { return QByteArray(74, 'x').toBase64(); },
                      "74 bytes instead of 42"},
        PublicKeyCase{"OtherAlgorithm",
                      [](const PublicKey& k) -> QByteArray { return reencodedWithAlgorithm(k.base64(), "ED"); },
                      "not an Ed25519"},
        PublicKeyCase{"TwoKeyLines", [](const PublicKey& k) -> QByteArray { return k.base64() + "\n" + k.base64(); },
                      "neither a key line nor"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(MinisignSecretKey, FileKeepsTheKeyAndCarriesItsChecksum)
{
    const SecretKey key = SecretKey::generate();
    const QByteArray file = key.fileText();
    EXPECT_FALSE(SecretKey::isEncrypted(file));
    const SecretKey read = SecretKey::parse(file);
    EXPECT_EQ(read.keyId(), key.keyId());
    EXPECT_EQ(read.publicKey().key, key.publicKey().key);
    // The checksum sits in the last 32 bytes; minisign 0.11 writes zeros there for a -W key.
    const QByteArray bytes = QByteArray::fromBase64(file.split('\n')[1]);
    EXPECT_NE(bytes.right(32), QByteArray(32, '\0'));
}

TEST(MinisignSecretKey, DamageIsFound)
{
    const SecretKey key = SecretKey::generate();
    const QByteArray line = key.fileText().split('\n')[1];
    const auto withBytes = [](const QByteArray& bytes) {
        return QByteArray("untrusted comment: k\n" + bytes.toBase64() + "\n");
    };
    const QByteArray bytes = QByteArray::fromBase64(line);
    constexpr qsizetype kSecret = 62; // signature, kdf and checksum algorithms, salt, limits, key id
    constexpr qsizetype kChecksum = kSecret + 64;

    QByteArray zeroChecksum = bytes;
    zeroChecksum.replace(kChecksum, 32, QByteArray(32, '\0'));
    EXPECT_EQ(SecretKey::parse(withBytes(zeroChecksum)).publicKey().key, key.publicKey().key);

    QByteArray wrongChecksum = bytes;
    wrongChecksum[kChecksum] = static_cast<char>(wrongChecksum[kChecksum] ^ 1);
    const QString checksumFailure = parseFailure([&] { return SecretKey::parse(withBytes(wrongChecksum)); });
    EXPECT_TRUE(checksumFailure.contains(QStringLiteral("checksum"))) << checksumFailure.toStdString();

    // With the checksum left out, a seed that does not give the stored public key is still found.
    QByteArray wrongSeed = zeroChecksum;
    wrongSeed[kSecret] = static_cast<char>(wrongSeed[kSecret] ^ 1);
    EXPECT_TRUE(
        parseFailure([&] { return SecretKey::parse(withBytes(wrongSeed)); }).contains(QStringLiteral("halves")));

    QByteArray otherKdf = bytes;
    otherKdf.replace(2, 2, "Ar");
    EXPECT_TRUE(
        parseFailure([&] { return SecretKey::parse(withBytes(otherKdf)); }).contains(QStringLiteral("unsupported")));

    EXPECT_THROW((void)SecretKey::parse(withBytes(bytes.chopped(1))), au::VerifyFailure);
    EXPECT_THROW((void)SecretKey::parse(line), au::VerifyFailure);
}

// A key that minisign 0.11 encrypted with the password "correct horse" (minisign -G, scrypt at
// minisign's own cost: 1 GiB of memory and several seconds, so it is derived once here).
TEST(MinisignSecretKey, ReadsAKeyMinisignEncrypted)
{
    const QString data = au::test::sourceDir() + QStringLiteral("/tests/verify/data/");
    const QByteArray file = au::test::readFile(data + QStringLiteral("encrypted.key"));
    const PublicKey expected = PublicKey::parse(au::test::readFile(data + QStringLiteral("encrypted.pub")));
    ASSERT_TRUE(SecretKey::isEncrypted(file));

    const SecretKey key = SecretKey::parse(file, "correct horse");
    EXPECT_EQ(key.keyId(), expected.keyId);
    EXPECT_EQ(key.publicKey().key, expected.key);
    EXPECT_EQ(minisign::keyIdText(key.keyId()), QByteArray("DEE271E7DCE8ADA0")); // as its .pub file names it
}

// A key encrypted here the way minisign encrypts, at a cost small enough to try wrong passwords:
// opslimit 65536 below memlimit / 32 makes libsodium choose N = 2048, r = 8, p = 1.
QByteArray cheaplyEncrypted(const SecretKey& key, const QByteArray& password)
{
    QByteArray bytes = QByteArray::fromBase64(key.fileText().split('\n')[1]);
    const QByteArray salt(32, 's');
    bytes.replace(2, 2, "Sc");
    bytes.replace(6, 32, salt);
    const QByteArray limits("\x00\x00\x01\x00\x00\x00\x00\x00"
                            "\x00\x00\x00\x01\x00\x00\x00\x00",
                            16);
    bytes.replace(38, 16, limits);
    QByteArray stream(104, '\0');
    EXPECT_EQ(EVP_PBE_scrypt(password.constData(), static_cast<std::size_t>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.constData()), 32, 2048, 8, 1, 0,
                             reinterpret_cast<unsigned char*>(stream.data()), 104),
              1);
    for (qsizetype i = 0; i < stream.size(); ++i) {
        bytes[54 + i] = static_cast<char>(bytes[54 + i] ^ stream[i]);
    }
    return "untrusted comment: minisign encrypted secret key\n" + bytes.toBase64() + "\n";
}

TEST(MinisignSecretKey, EncryptedKeyNeedsItsPassword)
{
    const SecretKey key = SecretKey::generate();
    const QByteArray file = cheaplyEncrypted(key, "correct horse");
    ASSERT_TRUE(SecretKey::isEncrypted(file));
    EXPECT_EQ(SecretKey::parse(file, "correct horse").publicKey().base64(), key.publicKey().base64());
    for (const QByteArray& wrong : {QByteArray("correct horsE"), QByteArray(), QByteArray("correct horse ")}) {
        const QString failure = parseFailure([&] { return SecretKey::parse(file, wrong); });
        EXPECT_TRUE(failure.contains(QStringLiteral("Wrong password"))) << failure.toStdString();
    }
}

} // namespace
