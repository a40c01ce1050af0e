#include "signing.h"

#include "common/error.h"
#include "verify/digest_list.h"
#include "verify/release_check.h"

#include <QDateTime>

#include <unistd.h>

#include <iostream>
#include <string>
#include <termios.h>

namespace au::publish {

namespace {

constexpr QByteArrayView kListName = "SHA256SUMS";
constexpr QByteArrayView kSignatureName = "SHA256SUMS.minisig";

// Turns terminal echo off for as long as it lives, so a typed password does not show.
class EchoOff {
public:
    EchoOff()
    {
        if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff()
    {
        if (m_active) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
            std::cerr << '\n';
        }
    }

private:
    termios m_saved{};
    bool m_active = false;
};

QByteArray readPassword(const fs::path& secretKeyFile)
{
    if (::isatty(STDIN_FILENO) == 1) {
        std::cerr << "Password for " << secretKeyFile.native() << ": " << std::flush;
    }
    std::string password;
    {
        const EchoOff echoOff;
        if (!std::getline(std::cin, password)) {
            throw Failure(QStringLiteral("The secret key %1 is encrypted, and no password was given on standard input")
                              .arg(displayPath(secretKeyFile)));
        }
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return QByteArray::fromStdString(password);
}

void refuseToReplace(const fs::path& file)
{
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) {
        throw Failure(QStringLiteral("%1 exists already; use --force to replace it").arg(displayPath(file)));
    }
}

} // namespace

verify::minisign::PublicKey generateKeyPair(const fs::path& publicKeyFile, const fs::path& secretKeyFile, bool force)
{
    if (!force) {
        refuseToReplace(secretKeyFile);
        refuseToReplace(publicKeyFile);
    }
    const verify::minisign::SecretKey key = verify::minisign::SecretKey::generate();
    writeFileAtomically(secretKeyFile, key.fileText(), fs::perms::owner_read | fs::perms::owner_write);
    const verify::minisign::PublicKey publicKey = key.publicKey();
    writeFileAtomically(publicKeyFile, publicKey.fileText(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
    return publicKey;
}

verify::minisign::SecretKey loadSecretKey(const fs::path& secretKeyFile)
{
    const QByteArray text = readWholeFile(secretKeyFile);
    try {
        if (!verify::minisign::SecretKey::isEncrypted(text)) {
            return verify::minisign::SecretKey::parse(text);
        }
        QByteArray password = readPassword(secretKeyFile);
        verify::minisign::SecretKey key = verify::minisign::SecretKey::parse(text, password);
        password.fill('\0');
        return key;
    } catch (const VerifyFailure& failure) {
        throw Failure(QStringLiteral("%1: %2").arg(displayPath(secretKeyFile), failure.text()));
    }
}

SignedList signProductFolder(const fs::path& productFolder, const verify::minisign::SecretKey& key)
{
    verify::DigestList list;
    for (const QByteArray& path : regularFilesBelow(productFolder)) {
        if (path == kListName || path == kSignatureName) {
            continue;
        }
        list.set(path, fileDigest(productFolder / path.toStdString()));
    }
    const QByteArray sums = list.format();
    const QByteArray comment = verify::minisign::defaultTrustedComment(QDateTime::currentSecsSinceEpoch(), kListName,
                                                                       verify::minisign::Algorithm::Prehashed);
    const QByteArray signature = key.sign(sums, comment).fileText();

    // A client that checks the release with the matching public key must accept what was written;
    // anything else is a fault of this tool, found here rather than on every site.
    (void)verify::ReleaseCheck::fromFiles(key.publicKey().base64(), sums, signature);

    const auto readable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    writeFileAtomically(productFolder / kListName.toByteArray().toStdString(), sums, readable);
    writeFileAtomically(productFolder / kSignatureName.toByteArray().toStdString(), signature, readable);
    return {list.size(), verify::minisign::keyIdText(key.keyId())};
}

} // namespace au::publish
