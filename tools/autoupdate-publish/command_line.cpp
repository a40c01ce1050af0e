#include "command_line.h"

#include "verify/release_statement.h"

#include <QDateTime>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace au::publish {

namespace {

struct CommandRule {
    std::set<std::string> valueOptions;
    std::set<std::string> flagOptions;
    std::set<std::string> requiredOptions;
    std::size_t positionalCount = 0;
};

const std::map<std::string, CommandRule>& commandRules()
{
    static const std::map<std::string, CommandRule> rules = {
        {"keygen", {{"-p", "-s"}, {"--force"}, {"-p", "-s"}, 0}},
        {"release",
         {{"--from", "--to", "--version", "--data-version", "--notes", "--key", "--expires", "--product",
           "--delta-from", "--history", "--upload", "--password-file", "--tls", "--tls-ca", "--tls-fingerprint",
           "--public-key", "--timeout"},
          {"--passive"},
          {"--from", "--to", "--version", "--key"},
          0}},
        {"sign", {{"--key", "--expires", "--product"}, {"--renew"}, {"--key"}, 1}},
        {"upload",
         {{"--password-file", "--tls", "--tls-ca", "--tls-fingerprint", "--public-key", "--timeout"},
          {"--check", "--passive"},
          {},
          2}},
    };
    return rules;
}

QString fromBytes(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

void checkPositional(const CommandLine& line, const CommandRule& rule)
{
    if (line.positional.size() == rule.positionalCount) {
        return;
    }
    if (rule.positionalCount == 0) {
        throw UsageError(QStringLiteral("%1 takes no argument \"%2\"")
                             .arg(fromBytes(line.command), fromBytes(line.positional.front())));
    }
    throw UsageError(
        rule.positionalCount == 2
            ? QStringLiteral("%1 needs a product folder and an ftp:// address").arg(fromBytes(line.command))
            : QStringLiteral("%1 needs exactly one product folder").arg(fromBytes(line.command)));
}

} // namespace

std::optional<std::string> CommandLine::value(const std::string& option) const
{
    const auto it = values.find(option);
    if (it == values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string CommandLine::required(const std::string& option) const
{
    const auto found = value(option);
    if (!found) {
        throw UsageError(QStringLiteral("%1 needs %2").arg(fromBytes(command), fromBytes(option)));
    }
    return *found;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine line;
    if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end() ||
        std::find(arguments.begin(), arguments.end(), "-h") != arguments.end() ||
        (!arguments.empty() && arguments.front() == "help")) {
        line.help = true;
        return line;
    }
    if (arguments.empty()) {
        throw UsageError(QStringLiteral("no command given"));
    }
    line.command = arguments.front();
    const auto rule = commandRules().find(line.command);
    if (rule == commandRules().end()) {
        throw UsageError(QStringLiteral("unknown command \"%1\"").arg(fromBytes(line.command)));
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 2 || argument.front() != '-') {
            line.positional.push_back(argument);
            continue;
        }
        std::string name = argument;
        std::optional<std::string> inlineValue;
        if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
        }
        if (rule->second.flagOptions.contains(name) && !inlineValue) {
            line.flags.insert(name);
            continue;
        }
        if (!rule->second.valueOptions.contains(name)) {
            throw UsageError(
                QStringLiteral("%1 does not know the option %2").arg(fromBytes(line.command), fromBytes(name)));
        }
        if (line.values.contains(name)) {
            throw UsageError(QStringLiteral("%1 is given twice").arg(fromBytes(name)));
        }
        if (!inlineValue) {
            if (++i == arguments.size()) {
                throw UsageError(QStringLiteral("%1 needs a value").arg(fromBytes(name)));
            }
            inlineValue = arguments[i];
        }
        if (inlineValue->empty()) {
            throw UsageError(QStringLiteral("%1 needs a value").arg(fromBytes(name)));
        }
        line.values[name] = *inlineValue;
    }
    for (const std::string& option : rule->second.requiredOptions) {
        (void)line.required(option);
    }
    checkPositional(line, rule->second);
    return line;
}

std::int32_t versionNumber(const std::string& option, const std::string& text)
{
    const bool digits = !text.empty() && text.size() <= 10 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long long number = digits ? std::stoll(text) : 0;
    if (number < 1 || number > std::numeric_limits<std::int32_t>::max()) {
        throw UsageError(QStringLiteral("%1 must be a whole number from 1 to 2147483647, not \"%2\"")
                             .arg(fromBytes(option), fromBytes(text)));
    }
    return static_cast<std::int32_t>(number);
}

std::int64_t expiryTime(const std::string& option, const std::string& text, std::int64_t now)
{
    const auto refuse = [&](const QString& why) -> std::int64_t {
        throw UsageError(QStringLiteral("%1 %2, not \"%3\"").arg(fromBytes(option), why, fromBytes(text)));
    };
    std::int64_t expiresAt = 0;
    const bool relative = text.size() >= 2 && text.size() <= 6 && (text.back() == 'd' || text.back() == 'h') &&
                          std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (relative) {
        const std::int64_t count = std::stoll(text.substr(0, text.size() - 1));
        expiresAt = now + count * (text.back() == 'd' ? 86400 : 3600);
    } else {
        const QByteArray bytes = QByteArray::fromStdString(text);
        const QByteArray full = bytes.size() == 10 ? bytes + "T00:00:00Z" : bytes;
        try {
            expiresAt = au::verify::expiryFromText(full);
        } catch (const std::exception&) {
            return refuse(QStringLiteral("must be a number of days or hours (90d, 36h) or a UTC date "
                                         "(2027-03-15 or 2027-03-15T10:00:00Z)"));
        }
    }
    if (expiresAt <= now || expiresAt > au::verify::kLatestExpiry) {
        return refuse(QStringLiteral("must lie in the future, before the year 10000"));
    }
    // Sites refuse a statement that stays valid for longer.
    if (expiresAt - now > au::verify::kMaxValiditySeconds) {
        return refuse(QStringLiteral("must lie at most 400 days ahead"));
    }
    return expiresAt;
}

QByteArray usageText()
{
    return QByteArrayLiteral(
        "Usage:\n"
        "  autoupdate-publish keygen [--force] -p <public key file> -s <secret key file>\n"
        "  autoupdate-publish release --from <release folder> --to <product folder> --version N\n"
        "                             [--data-version M] [--notes <release notes>] [--expires WHEN]\n"
        "                             [--product PATH] [--delta-from K] [--history <history folder>]\n"
        "                             --key <secret key file>\n"
        "  autoupdate-publish sign [--renew] [--expires WHEN] [--product PATH] --key <secret key file>\n"
        "                          <product folder>\n"
        "  autoupdate-publish upload [--check] [--password-file FILE] [--tls off|explicit|required]\n"
        "                            [--tls-ca FILE] [--tls-fingerprint SHA256] [--passive]\n"
        "                            [--timeout SECONDS] [--public-key FILE]\n"
        "                            <product folder> ftp://user@host[:port]/<dir>\n"
        "\n"
        "keygen   makes a minisign key pair. The secret key is written without a password, readable\n"
        "         by its owner only; --force replaces existing key files. Put the base64 line of the\n"
        "         public key into the clients' public_key setting.\n"
        "release  publishes the files of a release folder into a product folder of the update server:\n"
        "         files at the top go to bin/ (kind BIN), files in scripts/ must be named\n"
        "         <data version>.sql and go to scripts/ (kind SCRIPTS), files in any other sub-folder D\n"
        "         go to D/ (kind D). Only new or changed files are copied and listed in log/N.ini;\n"
        "         version.ini gets client_version N and, with --data-version, database_version M; the\n"
        "         release notes (GBK text) become bin/updatelog.txt. Then the folder is signed.\n"
        "         Each changed file also gets a patch from each of its last K earlier versions\n"
        "         (3 by default, 0 for none), named <file>.from-<16 hex digits of the base's\n"
        "         SHA-256>.zst, unless the patch is above 90 % of the file. Earlier versions are\n"
        "         kept in the history folder, <product folder>.history unless --history names\n"
        "         another; it must lie outside the product folder.\n"
        "sign     rewrites the release index RELEASE (every file's size), SHA256SUMS and its signature\n"
        "         SHA256SUMS.minisig for every file of a product folder. The signature carries the\n"
        "         release statement: the product (--product: the folder's path on the server as sites\n"
        "         set productdir, /updates/yaodian/; without it the folder's own name), the versions of\n"
        "         version.ini, the signing time and an expiry. With --renew it only signs the current\n"
        "         release again with a new signing time and expiry, after checking that no file changed\n"
        "         since it was signed.\n"
        "upload   publishes a signed product folder to the update server's product folder <dir>, sending\n"
        "         only the files that differ from the server's signed list, each under a temporary name\n"
        "         renamed into place: the release's files, then the manifests and the notes, RELEASE,\n"
        "         SHA256SUMS, SHA256SUMS.minisig and version.ini last; then it removes the files the\n"
        "         release no longer holds. Run it again after a failure to finish. --check lists the\n"
        "         differences and changes nothing (exit status 100 when there are any). The password\n"
        "         is the first line of --password-file, or of standard input; never in the address.\n"
        "         --tls, --tls-ca, --tls-fingerprint, --passive and --timeout work as the sites'\n"
        "         ftp_tls, ftp_tls_ca, ftp_tls_fingerprint, ftp_passive and ftp_timeout (30 seconds\n"
        "         unless given): a pinned certificate is taken on every connection whatever its name,\n"
        "         and a server silent for that long, or a transfer slower than a few bytes a second\n"
        "         for that long, fails the upload. --public-key checks the local release and the\n"
        "         server's list with the publisher's public key.\n"
        "         release --upload <address> publishes the new release at once, with the same options.\n"
        "\n"
        "--expires WHEN  when the signed release expires: 90d (the default) or 36h from now, or a UTC\n"
        "         date 2027-03-15 or 2027-03-15T10:00:00Z, at most 400 days ahead. Clients refuse an\n"
        "         expired release (a day after its expiry), so renew it with sign --renew before then.\n"
        "         A site sees the refusal in its own language (Chinese on a Chinese desktop): the\n"
        "         failure box, or \"error:\" of autoupdate --check, starts with the code E-SIG-EXPIRED\n"
        "         and asks to have the signature renewed; its log line (English) has the same code.\n"
        "\n"
        "A secret key that minisign encrypted with a password asks for it on standard input.\n"
        "Exit status: 0 done, 1 failed, 2 wrong command line.\n");
}

} // namespace au::publish
