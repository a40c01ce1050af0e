#include "command_line.h"

#include "settings/build_defaults.h"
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
    std::set<std::string> listOptions; // may be given more than once
    std::set<std::string> requiredOptions;
    std::size_t minPositional = 0;
    std::size_t maxPositional = 0;
};

const std::set<std::string> kConnection = {"--password-file",   "--tls",        "--tls-ca",
                                           "--tls-fingerprint", "--public-key", "--timeout"};

std::set<std::string> with(std::set<std::string> options, const std::set<std::string>& more)
{
    options.insert(more.begin(), more.end());
    return options;
}

const std::map<std::string, CommandRule>& commandRules()
{
    static const std::map<std::string, CommandRule> rules = {
        {"keygen", {{"-p", "-s"}, {"--force"}, {}, {"-p", "-s"}, 0, 0}},
        {"release",
         {with({"--from", "--to", "--version", "--data-version", "--notes", "--key", "--expires", "--product",
                "--delta-from", "--history", "--upload", "--settings", "--rollout-days"},
               kConnection),
          {"--passive", "--ship-site-settings", "--critical", "--new-key"},
          {},
          {"--from", "--version"},
          0,
          0}},
        {"sign",
         {{"--key", "--expires", "--product", "--settings", "--rollout-days"},
          {"--renew", "--ship-site-settings", "--critical", "--new-key"},
          {},
          {},
          0,
          1}},
        {"renew", {with({"--key", "--expires", "--settings"}, kConnection), {"--passive"}, {}, {}, 0, 1}},
        {"halt", {with({"--key", "--expires", "--settings"}, kConnection), {"--passive"}, {}, {}, 0, 1}},
        {"resume", {with({"--key", "--expires", "--settings"}, kConnection), {"--passive"}, {}, {}, 0, 1}},
        {"rotate-key",
         {with({"-p", "-s", "--key", "--expires", "--settings"}, kConnection),
          {"--passive", "--force"},
          {},
          {"-p"},
          0,
          1}},
        {"retract",
         {{"--key", "--expires", "--history", "--settings"},
          {"--newest", "--ship-site-settings", "--new-key"},
          {"--file"},
          {},
          0,
          1}},
        {"upload",
         {with({"--settings"}, kConnection),
          {"--check", "--passive", "--delete", "--mirror"},
          {"--delete-file"},
          {},
          0,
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
    if (line.positional.size() >= rule.minPositional && line.positional.size() <= rule.maxPositional) {
        return;
    }
    if (rule.maxPositional == 0) {
        throw UsageError(QStringLiteral("%1 takes no argument \"%2\"")
                             .arg(fromBytes(line.command), fromBytes(line.positional.front())));
    }
    throw UsageError(
        rule.maxPositional == 2
            ? QStringLiteral("%1 takes at most a product folder and an address (ftp://, file:// or a folder)")
                  .arg(fromBytes(line.command))
            : QStringLiteral("%1 takes at most one product folder").arg(fromBytes(line.command)));
}

// Reads the argument at i (and its value, when it is an option that takes one) into line; the index of
// the last argument read.
std::size_t readArgument(CommandLine& line, const CommandRule& rule, const std::vector<std::string>& arguments,
                         std::size_t i)
{
    const std::string& argument = arguments[i];
    if (argument.size() < 2 || argument.front() != '-') {
        line.positional.push_back(argument);
        return i;
    }
    std::string name = argument;
    std::optional<std::string> inlineValue;
    if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
        name = argument.substr(0, equals);
        inlineValue = argument.substr(equals + 1);
    }
    if (rule.flagOptions.contains(name) && !inlineValue) {
        line.flags.insert(name);
        return i;
    }
    const bool listed = rule.listOptions.contains(name);
    if (!rule.valueOptions.contains(name) && !listed) {
        throw UsageError(
            QStringLiteral("%1 does not know the option %2").arg(fromBytes(line.command), fromBytes(name)));
    }
    if (!listed && line.values.contains(name)) {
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
    if (listed) {
        line.lists[name].push_back(*inlineValue);
    } else {
        line.values[name] = *inlineValue;
    }
    return i;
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

std::vector<std::string> CommandLine::list(const std::string& option) const
{
    const auto it = lists.find(option);
    return it == lists.end() ? std::vector<std::string>() : it->second;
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
    if (arguments == std::vector<std::string>{"--version"}) {
        line.version = true;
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
        i = readArgument(line, rule->second, arguments, i);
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

QByteArray versionText()
{
    return QByteArray("autoupdate-publish ") + build_defaults::kVersion + '\n';
}

// The help: the synopsis of every command with every option, what each command does, and the options
// and rules that several commands share.
constexpr const char kSynopsis[] =
    "Usage:\n"
    "  autoupdate-publish keygen [--force] -p <public key file> -s <secret key file>\n"
    "  autoupdate-publish release --from <release folder> --version N [--to <product folder>]\n"
    "                             [--data-version M] [--notes <release notes>] [--product PATH]\n"
    "                             [--key <secret key file>] [--expires WHEN] [--delta-from K]\n"
    "                             [--history <history folder>] [--ship-site-settings]\n"
    "                             [--rollout-days D] [--critical] [--new-key]\n"
    "                             [--upload ftp://user@host[:port]/<dir> [connection options]]\n"
    "                             [--settings FILE]\n"
    "  autoupdate-publish sign [--renew] [--product PATH] [--key FILE] [--expires WHEN]\n"
    "                          [--ship-site-settings] [--rollout-days D] [--critical] [--new-key]\n"
    "                          [--settings FILE] [<product folder>]\n"
    "  autoupdate-publish renew|halt|resume [--key FILE] [--expires WHEN] [connection options]\n"
    "                           [--settings FILE] [<product folder>]\n"
    "  autoupdate-publish rotate-key -p <next public key file> [-s <next secret key file> [--force]]\n"
    "                           [--key FILE] [--expires WHEN] [connection options]\n"
    "                           [--settings FILE] [<product folder>]\n"
    "  autoupdate-publish retract (--newest | --file PATH [--file PATH ...]) [--key FILE]\n"
    "                             [--expires WHEN] [--history <history folder>]\n"
    "                             [--ship-site-settings] [--new-key] [--settings FILE] [<product folder>]\n"
    "  autoupdate-publish upload [--check] [--delete] [--delete-file PATH ...] [--mirror]\n"
    "                            [connection options] [--settings FILE]\n"
    "                            [<product folder> [ftp://user@host[:port]/<dir> | file:///<dir> | /<dir>]]\n"
    "  autoupdate-publish --help | --version\n"
    "\n"
    "Connection options: [--password-file FILE] [--tls off|explicit|required] [--tls-ca FILE]\n"
    "                    [--tls-fingerprint SHA256] [--passive] [--timeout SECONDS] [--public-key FILE]\n"
    "\n";

constexpr const char kCommands[] =
    "keygen   makes a minisign key pair. The secret key is written without a password, readable\n"
    "         by its owner only; --force replaces existing key files. Put the base64 line of the\n"
    "         public key into the clients' public_key setting.\n"
    "release  publishes the files of a release folder into a product folder of the update server:\n"
    "         files at the top go to bin/ (kind BIN), files in scripts/ must be named\n"
    "         <data version>.sql and go to scripts/ (kind SCRIPTS), files in any other sub-folder D\n"
    "         go to D/ (kind D). Only new or changed files are copied and listed in log/N.ini;\n"
    "         version.ini gets client_version N and, with --data-version, database_version M. The\n"
    "         first release is version 2 or more: sites without a version are at 1. The release\n"
    "         notes become bin/updatelog.txt in GBK, which sites read: UTF-8 notes are converted\n"
    "         (a byte order mark is dropped, a character GBK cannot hold is refused). A file its\n"
    "         owner may execute is a program: sites install it executable. Files that would land\n"
    "         on a site's own files are refused: Davazire.inf and autoupdate.ini unless\n"
    "         --ship-site-settings (sites then keep their values and take only new keys), the\n"
    "         updater's log, version.ini, .autoupdate* and Update/ always. Then the folder is\n"
    "         signed. Each changed file also gets a patch from each of its last K earlier\n"
    "         versions (3 by default, 0 for none), named <file>.from-<16 hex digits of the base's\n"
    "         SHA-256>.zst, unless the patch is above 90 % of the file. Earlier versions are kept\n"
    "         in the history folder, <product folder>.history unless --history names another; it\n"
    "         must lie outside the product folder.\n"
    "sign     rewrites PROGRAMS (the files that are programs), the release index RELEASE (every\n"
    "         file's size), SHA256SUMS and its signature SHA256SUMS.minisig for every file of a\n"
    "         product folder. It refuses a folder whose manifests name a file it does not hold (put\n"
    "         it back, or take it out with retract) or a site's own file. The signature carries the\n"
    "         release statement: the product (the folder's path on the server as sites set\n"
    "         productdir, e.g. /updates/yaodian/), the versions of version.ini, the signing time and\n"
    "         an expiry. The product is that of the folder's current release; the first release\n"
    "         needs --product (or path= in the settings file). With --renew it only signs the\n"
    "         current release again with a new signing time and expiry, after checking that no\n"
    "         file changed since it was signed.\n"
    "renew    signs the current release again (as sign --renew) and uploads the new signature to\n"
    "         every server of the settings file: the one command to run from a timer. Its rollout\n"
    "         goes on as it stood (halted stays halted; the days count from the first signing).\n"
    "halt     signs the current release again with its rollout halted and uploads it to every\n"
    "         server: sites that do not run it yet are not offered it; sites that run it keep it.\n"
    "resume   signs the halted release again with its rollout going on where it stopped (each\n"
    "         group waits as long as it had left) and uploads it to every server.\n"
    "rotate-key  announces the next signing key: with -s it makes the key pair at -p and -s (as\n"
    "         keygen, --force replacing existing files), without it it announces the public key\n"
    "         file -p (made elsewhere, its secret kept offline). The current release is signed\n"
    "         again with the current key, naming the next one, and uploaded to every server;\n"
    "         every site that checks from then on trusts the next key beside its public_key.\n"
    "retract  takes files (--file, as the product folder names them, e.g. bin/tool.dll), or the\n"
    "         newest release (--newest: its manifest, its new files, its changed files back to\n"
    "         their earlier versions from the history folder, version.ini back to the release\n"
    "         before), out of the product folder and its manifests, and signs, in one step.\n"
    "upload   publishes a signed product folder to the update server's product folder <dir>, sending\n"
    "         only the files that differ from the server's signed list, each under a temporary name\n"
    "         renamed into place: the release's files, then the manifests and the notes, RELEASE\n"
    "         and PROGRAMS, SHA256SUMS, SHA256SUMS.minisig and version.ini last; then it removes the\n"
    "         files an earlier release put there (the server's signed list names them) that this\n"
    "         one no longer holds. Other files stay unless --delete; files whose name starts with \".\"\n"
    "         only when named with --delete-file. Run it again after a failure to finish. --check\n"
    "         lists the differences (folder, send, remove, keep) and each server's expiry, and\n"
    "         changes nothing (exit status 100 when there are any). The password is the first line\n"
    "         of --password-file, or of standard input; never in the address. --tls, --tls-ca,\n"
    "         --tls-fingerprint, --passive and --timeout work as the sites' ftp_tls, ftp_tls_ca,\n"
    "         ftp_tls_fingerprint, ftp_passive and ftp_timeout (30 seconds unless given): a pin\n"
    "         holds on every data connection too, whatever name the certificate was made for, and\n"
    "         a server silent that long, or a transfer slower than a few bytes a second for that\n"
    "         long, fails the upload. --public-key checks the local release and the\n"
    "         server's list with the publisher's public key. The address's folder must be the\n"
    "         release's product; --mirror allows another (a mirror's folder, which sites map to\n"
    "         their productdir). Without an address, it uploads to every server of the settings\n"
    "         file. release --upload <address> publishes the new release at once.\n"
    "         The address may be a folder of this machine, file:///<dir> or /<dir> (a web server's\n"
    "         document root, a folder a sync tool mirrors, a USB stick), written in the same order\n"
    "         and finished by a second run in the same way; every file and folder is on the disk\n"
    "         before the rename that publishes it. <dir> must be the product's path below a root\n"
    "         that exists (/var/www/html/qmxt_autoupdate/yaodian; --mirror: any folder whose parent\n"
    "         exists), and a link or special file where the upload writes is refused. Connection\n"
    "         options do not apply to a folder. A server or folder that holds a release of\n"
    "         another product is refused.\n"
    "\n";

constexpr const char kSharedOptions[] =
    "--settings FILE  the publisher's settings (autoupdate-publish.ini in the current folder when\n"
    "         it exists): [product] folder, path, key, public_key, expires, history, rollout_days,\n"
    "         and a section [server <name>] per server (address, password_file, tls, tls_ca,\n"
    "         tls_fingerprint, passive), the update server first, then its mirrors. Options\n"
    "         override it.\n"
    "--expires WHEN  when the signed release expires: 90d (the default) or 36h from now, or a UTC\n"
    "         date 2027-03-15 or 2027-03-15T10:00:00Z, at most 400 days ahead. From 14 days before\n"
    "         the expiry sites warn in their log and autoupdate --check; a day after it they refuse\n"
    "         the release (E-SIG-EXPIRED, without a box in the window) until it is renewed.\n"
    "--rollout-days D  the release reaches the sites over D days (0, the default: all at once;\n"
    "         at most 365), counted from its signing: each site draws one of seven groups once,\n"
    "         and group g is offered it from the signing time + g x D / 7. Until then a site's\n"
    "         check says it is up to date (autoupdate --check prints \"rollout: group g of 7,\n"
    "         offered from <UTC>\"; --update --now takes one site early). A sign of the same\n"
    "         versions without the option keeps the rollout as it stands.\n"
    "--critical  every site is offered the release at once, whatever its group.\n"
    "--new-key  signs with a key that the folder's current release does not announce, after a\n"
    "         key was lost or leaked with no announced successor: every site then needs its\n"
    "         public_key set to the new key by hand. Without it such a signing is refused.\n"
    "\n"
    "A rollout, as a vendor runs it: release --rollout-days 7 and upload; a bad release is\n"
    "halted (halt), which holds back every site that does not run it yet, and continued once\n"
    "mended (resume), or taken back from every site (retract --newest and upload).\n"
    "\n"
    "A key change, as a vendor runs it: rotate-key -p next.pub -s next.key; once every site has\n"
    "checked, set key= and public_key= to the new files, sign, and upload. The first release\n"
    "signed with the next key retires the old one: sites that trust the next key refuse every\n"
    "release signed with the old key from then on. Keeping a next key announced at all times\n"
    "(its secret offline) means a leaked key is answered by signing with the next one at once.\n"
    "\n"
    "Signed formats grow: a later publisher may add fields to the release statement and kinds of\n"
    "line to RELEASE and PROGRAMS, which updaters that do not know them keep and ignore. A change\n"
    "they must not ignore raises the format number (format=N in the statement, a line \"format N\"\n"
    "in the file), which older updaters refuse with E-SIG-FORMAT, asking to update the updater.\n"
    "Rollouts, halts and announced keys are such fields: updaters that do not know them offer the\n"
    "release at once and keep trusting only their public_key.\n"
    "\n"
    "A secret key that minisign encrypted with a password asks for it on standard input.\n"
    "Exit status: 0 done, 1 failed, 64 wrong command line, 100 upload --check found differences.\n";

QByteArray usageText()
{
    return QByteArray(kSynopsis) + kCommands + kSharedOptions;
}

} // namespace au::publish
