#include "common/error.h"
#include "db/descramble.h"
#include "update/deployment/deployment_settings.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cstdio>

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr char kUsage[] =
    "Usage: autoupdate-tool scramble <text>\n"
    "       autoupdate-tool descramble <hex>\n"
    "       autoupdate-tool --help\n"
    "\n"
    "scramble     prints the scrambled form of <text>, for the database, server, user and pw\n"
    "             keys of Davazire.inf and for ftp_password in autoupdate.ini.\n"
    "descramble   prints the plain text of a scrambled value.\n"
    "\n"
    "The key is the environment variable AUTOUPDATE_SCRAMBLE_KEY, else scramble_key in the section\n"
    "[deployment] of the installation's autoupdate.ini (the folder of AUTOUPDATE_DIR, else this\n"
    "tool's own), else the key built into the program: the same rules as the updater's. The product\n"
    "keeps its texts in GBK; the tool converts them from and to the terminal's UTF-8.\n"
    "\n"
    "The updater tells a site why it refused something in the site's language (the setting\n"
    "language: auto, zh_CN or en), each reason with a code that its log line (English) repeats.\n"
    "A release whose signature expired shows E-SIG-EXPIRED: the publisher renews it with\n"
    "autoupdate-publish sign --renew, and the site checks its computer's date.\n";

void print(std::FILE* stream, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
}

int usageError(const char* problem)
{
    std::fprintf(stderr, "autoupdate-tool: %s\n\n", problem);
    print(stderr, kUsage);
    return kUsageError;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int scramble(const QByteArray& utf8Text, const au::ScrambleKey& key)
{
    QStringDecoder fromUtf8(QStringDecoder::Utf8);
    const QString text = fromUtf8.decode(utf8Text);
    QStringEncoder toGbk("GBK");
    const QByteArray gbk = toGbk.encode(text);
    if (fromUtf8.hasError() || toGbk.hasError()) {
        std::fprintf(stderr, "autoupdate-tool: the text is not UTF-8 or cannot be written in GBK.\n");
        return kFailed;
    }
    print(stdout, au::ScrambleText(gbk, key) + '\n');
    return kDone;
}

int descramble(const QByteArray& hex, const au::ScrambleKey& key)
{
    // The program reads such a value all the same, so these are only notes: a pair that is not two
    // hexadecimal digits still uses up a key position and gives nothing, a last single digit is dropped.
    qsizetype skipped = 0;
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        if (!isHexDigit(hex[i]) || !isHexDigit(hex[i + 1])) {
            ++skipped;
        }
    }
    if (skipped > 0) {
        std::fprintf(stderr, "autoupdate-tool: %lld pair(s) are not hexadecimal digits and give nothing.\n",
                     static_cast<long long>(skipped));
    }
    if (hex.size() % 2 != 0) {
        std::fprintf(stderr, "autoupdate-tool: the last single digit is ignored.\n");
    }

    const QByteArray plain = au::DescrambleText(hex, key);
    QStringDecoder fromGbk("GBK");
    const QString text = fromGbk.decode(plain);
    if (fromGbk.hasError()) {
        std::fprintf(stderr, "autoupdate-tool: the plain bytes are not GBK text (a different key?): %s\n",
                     plain.toHex().constData());
        return kFailed;
    }
    print(stdout, text.toUtf8() + '\n');
    return kDone;
}

} // namespace

int main(int argc, char* argv[])
{
    // Taken before Qt sees the command line: the text is the terminal's UTF-8, byte for byte.
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QByteArray(argv[i]));
    }
    const QCoreApplication application(argc, argv);

    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        print(stdout, kUsage);
        return kDone;
    }
    if (arguments.isEmpty()) {
        return usageError("a command is missing.");
    }
    const QByteArray& command = arguments[0];
    if (command != "scramble" && command != "descramble") {
        return usageError("the command must be scramble or descramble.");
    }
    if (arguments.size() != 2) {
        return usageError("the command takes exactly one text; quote a text that holds blanks.");
    }

    au::ScrambleKey key{};
    try {
        // The installation the updater would work on: AUTOUPDATE_DIR, as the updater reads it.
        const QString installation = qEnvironmentVariable("AUTOUPDATE_DIR", QCoreApplication::applicationDirPath());
        key = au::DeploymentSettings::load(installation + QLatin1Char('/')).scrambleKey;
    } catch (const au::Failure& failure) {
        std::fprintf(stderr, "autoupdate-tool: %s\n", failure.what());
        return kFailed;
    }
    return command == "scramble" ? scramble(arguments[1], key) : descramble(arguments[1], key);
}
