/*
 * Builds a site's settings from the environment, autoupdate.ini and the built-in defaults, and
 * refuses values that do not fit. load() wraps the file and the environment in a Source, and
 * loadFrom() and its helper readers ask that Source for one key after another. A refusal is thrown
 * as a Failure, and load() puts the origin of the key read last in front of its text. Each check
 * must therefore follow its own read before another key is read. readLogOptions() shares the two
 * log readers but falls back to defaults where load() refuses.
 */
#include "update/deployment/deployment_settings.h"

#include "common/error.h"
#include "common/integer_text.h"
#include "common/tls_fingerprint.h"
#include "settings/build_defaults.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"
#include "update/deployment/translations.h"

#include <QDir>

#include <algorithm>
#include <limits>

namespace au {
namespace {

constexpr QByteArrayView kSection = "deployment";

// A site must not run on a guess: an unusable setting stops the run, naming it.
[[noreturn]] void refuseSetting(const Message& why)
{
    // load() recognises a refusal by this reason code and adds the origin to it. Since the
    // function never returns, callers may use the checked optional right after the call.
    throw Failure(reason::kSetting, why);
}

// Holds references only, so the file and the environment must outlive it. Both log readers and all
// settings readers go through value(), which keeps the order of precedence in one place.
struct Source {
    const IniFile& file;
    const QProcessEnvironment& environment;

    // The key read last: a refusal concerns the value just read, and says where it came from.
    mutable QByteArray lastKey;

    // The key ftp_port becomes AUTOUPDATE_FTP_PORT.
    static QString variableOf(QByteArrayView key)
    {
        return QStringLiteral("AUTOUPDATE_") + QString::fromLatin1(key).toUpper();
    }

    // The environment wins over the file, the file over the built-in default. fromEnvironment tells
    // whether the value came from the environment, where the FTP password is plain.
    QByteArray value(QByteArrayView key, const char* builtIn, bool* fromEnvironment = nullptr) const
    {
        // Noted before the lookup, so the origin is known whatever the caller then finds wrong
        // with the value. The member is mutable because readers hold the Source as const.
        lastKey = key.toByteArray();
        const QString variable = variableOf(key);
        if (fromEnvironment != nullptr) {
            *fromEnvironment = environment.contains(variable);
        }
        // Presence decides, not content: a variable set to an empty text still hides the line in
        // the file.
        if (environment.contains(variable)) {
            return environment.value(variable).toLocal8Bit();
        }
        return file.readString(kSection, key, builtIn);
    }

    // Where the value of the key read last came from, for a person who is to mend it: the variable, the
    // line of autoupdate.ini, or the default built into the program.
    [[nodiscard]] Message originOfLast() const
    {
        // Asks in the same order as value(), so the place named is the one the value was taken
        // from.
        const QString variable = variableOf(lastKey);
        if (environment.contains(variable)) {
            return AU_TR("settings", "the environment variable %1").arg(variable);
        }
        const int line = file.lineOf(kSection, lastKey);
        if (line > 0) {
            return AU_TR("settings", "%1 line %2").arg(file.path()).arg(line);
        }
        return AU_TR("settings", "the default built into the program");
    }
};

std::uint16_t readFtpPort(const Source& source)
{
    // The range check makes the cast below exact, as 65535 is the largest value of a 16-bit port.
    // Text that is no integer gives an empty optional and is refused with the same message.
    const auto port = strictInteger(source.value("ftp_port", build_defaults::kFtpPort));
    if (!port || *port < 1 || *port > 65535) {
        refuseSetting(AU_TR("settings", "The setting ftp_port must be a port number from 1 to 65535."));
    }
    return static_cast<std::uint16_t>(*port);
}

// As `openssl x509 -noout -fingerprint -sha256` prints it, with or without its "sha256 Fingerprint=" and
// the colons, in either case.
QByteArray readFingerprint(const Source& source, QByteArrayView key)
{
    // Empty means that no fingerprint is set, and the result is empty too. Anything else has to
    // parse, so a mistyped fingerprint stops the run and is not taken for an absent one.
    const QByteArray text = source.value(key, "").trimmed();
    if (text.isEmpty()) {
        return {};
    }
    const std::optional<QByteArray> fingerprint = parseTlsFingerprint(text);
    if (!fingerprint) {
        refuseSetting(AU_TR("settings",
                            "The setting %1 must be the SHA-256 fingerprint of the server's certificate as "
                            "\"openssl x509 -noout -fingerprint -sha256 -in cert.pem\" prints it: 64 hexadecimal "
                            "digits, with or without colons and the \"sha256 Fingerprint=\" in front.")
                          .arg(QString::fromLatin1(key.toByteArray())));
    }
    return *fingerprint;
}

net::FtpTlsOptions readFtpTls(const Source& source, const QString& appDir)
{
    net::FtpTlsOptions tls;
    // Spaces around the word and its case do not matter. For off, tls.mode keeps the default of
    // FtpTlsOptions.
    const QByteArray mode = source.value("ftp_tls", "off").trimmed().toLower();
    if (mode == "explicit") {
        tls.mode = net::FtpTlsOptions::Mode::Explicit;
    } else if (mode == "required") {
        tls.mode = net::FtpTlsOptions::Mode::Required;
    } else if (mode != "off") {
        refuseSetting(AU_TR("settings", "The setting ftp_tls must be off, explicit or required."));
    }
    const QString ca = QString::fromLocal8Bit(source.value("ftp_tls_ca", "").trimmed());
    if (!ca.isEmpty()) {
        // A relative path is taken from the installation and not from the working directory, which
        // differs between a shortcut and a scheduler: "ca.pem" with appDir "/opt/app/" gives
        // "/opt/app/ca.pem".
        tls.caFile = QDir::isAbsolutePath(ca) ? ca : appDir + ca;
    }
    tls.fingerprint = readFingerprint(source, "ftp_tls_fingerprint");
    return tls;
}

// The mirrors with their own passwords and pins. A password or a pin for a mirror that cannot use it is
// refused rather than ignored: the site meant something that would not happen.
QList<FtpMirror> readFtpMirrors(const Source& source, const ScrambleKey& key)
{
    QList<FtpMirror> mirrors = parseFtpMirrors(source.value("ftp_mirrors", ""));
    for (qsizetype i = 0; i < mirrors.size(); ++i) {
        FtpMirror& mirror = mirrors[i];
        // Mirrors are numbered from 1 by their place in ftp_mirrors: the first reads
        // ftp_mirror_password_1 and ftp_mirror_tls_fingerprint_1. Whoever reorders the list must
        // renumber these keys as well.
        const QByteArray number = QByteArray::number(i + 1);
        const QByteArray passwordKey = QByteArray("ftp_mirror_password_" + number);
        bool plainPassword = false;
        const QByteArray password = source.value(passwordKey, "", &plainPassword);
        // Has to come before the fingerprint is read below, or the refusal would name the origin
        // of the wrong key.
        if (!password.isEmpty() && !mirror.user) {
            refuseSetting(AU_TR("settings", "The setting %1 is set, but mirror %2 of ftp_mirrors names no user of its "
                                            "own and logs in with ftp_user and ftp_password; write it as user@host.")
                              .arg(QString::fromLatin1(passwordKey), QString::fromLatin1(number)));
        }
        // Decided for each password by itself: one mirror's may come plain from the environment
        // while the next is descrambled from the file.
        mirror.password = plainPassword ? password : DescrambleText(password, key);
        mirror.tlsFingerprint = readFingerprint(source, QByteArray("ftp_mirror_tls_fingerprint_" + number));
    }
    return mirrors;
}

QString readLanguage(const Source& source)
{
    // normalized() answers with an empty text for a language it does not accept, which is refused
    // here.
    const QString language = Translations::normalized(QString::fromLocal8Bit(source.value("language", "auto")));
    if (language.isEmpty()) {
        refuseSetting(AU_TR("settings", "The setting language must be auto, zh_CN or en."));
    }
    return language;
}

// log_level and log; nothing for a value that is neither, which the caller refuses or passes over.
std::optional<LogOptions::Level> readLogLevel(const Source& source)
{
    const QByteArray level = source.value("log_level", "info").trimmed().toLower();
    if (level == "debug") {
        return LogOptions::Level::Debug;
    }
    if (level == "info") {
        return LogOptions::Level::Info;
    }
    if (level == "warning") {
        return LogOptions::Level::Warning;
    }
    return std::nullopt;
}

std::optional<LogOptions::Destination> readLogDestination(const Source& source)
{
    const QByteArray destination = source.value("log", "file").trimmed().toLower();
    if (destination == "file") {
        return LogOptions::Destination::File;
    }
    if (destination == "journal") {
        return LogOptions::Destination::Journal;
    }
    if (destination == "syslog") {
        return LogOptions::Destination::Syslog;
    }
    return std::nullopt;
}

LogOptions readLog(const Source& source)
{
    const std::optional<LogOptions::Level> level = readLogLevel(source);
    // Checked before the destination is read, since that read would replace the key whose origin
    // the refusal reports.
    if (!level) {
        refuseSetting(AU_TR("settings", "The setting log_level must be debug, info or warning."));
    }
    const std::optional<LogOptions::Destination> destination = readLogDestination(source);
    if (!destination) {
        refuseSetting(AU_TR("settings", "The setting log must be file, journal or syslog."));
    }
    return {*level, *destination};
}

// How long the updater waits for others, and how fast it reads.
void readPacing(const Source& source, DeploymentSettings& s)
{
    const auto lockWait = strictInteger(source.value("db_lock_wait", "600"));
    if (!lockWait || *lockWait < 0) {
        refuseSetting(AU_TR("settings", "The setting db_lock_wait must be a number of seconds."));
    }
    s.migrationLockWait = std::chrono::seconds(*lockWait);
    const auto recheckWait = strictInteger(source.value("recheck_wait", "3"));
    // Both ends are allowed: 0 and 600 pass, 601 is refused.
    if (!recheckWait || *recheckWait < 0 || *recheckWait > 600) {
        refuseSetting(AU_TR("settings", "The setting recheck_wait must be a number of seconds from 0 to 600."));
    }
    s.recheckWait = std::chrono::seconds(*recheckWait);
    // Trimmed here because parseByteRate accepts no spaces.
    const auto maxRate = parseByteRate(source.value("max_rate", "0").trimmed());
    if (!maxRate) {
        refuseSetting(AU_TR("settings", "The setting max_rate must be a whole number of bytes per second, or of KiB, "
                                        "MiB or GiB with k, M or G after it (\"500k\"); 0 for no cap."));
    }
    s.maxRate = *maxRate;
    const auto ftpTimeout = strictInteger(source.value("ftp_timeout", "30"));
    // The message takes its limit from the same constant as the check, so a changed limit needs no
    // second edit. The sessions below work alike.
    if (!ftpTimeout || *ftpTimeout < 1 || *ftpTimeout > DeploymentSettings::kMaxFtpTimeout) {
        refuseSetting(AU_TR("settings", "The setting ftp_timeout must be a number of seconds from 1 to %1.")
                          .arg(QString::number(DeploymentSettings::kMaxFtpTimeout)));
    }
    s.ftpTimeout = std::chrono::seconds(*ftpTimeout);
    const auto sessions = strictInteger(source.value("ftp_sessions", "4"));
    if (!sessions || *sessions < 1 || *sessions > DeploymentSettings::kMaxFtpSessions) {
        refuseSetting(AU_TR("settings", "The setting ftp_sessions must be a number of connections from 1 to %1.")
                          .arg(QString::number(DeploymentSettings::kMaxFtpSessions)));
    }
    s.ftpSessions = *sessions;
}

} // namespace

// Reads digits with an optional unit letter, in powers of 1024: "500k" gives 500 * 1024 = 512000.
// Nothing is returned for an empty text, a sign, a fraction, a space, a unit without a number, or
// a result beyond 64 bits.
std::optional<std::int64_t> parseByteRate(QByteArrayView text)
{
    std::int64_t unit = 1;
    if (!text.isEmpty()) {
        switch (text.back()) {
        case 'k':
        case 'K':
            unit = std::int64_t{1} << 10;
            break;
        case 'm':
        case 'M':
            unit = std::int64_t{1} << 20;
            break;
        case 'g':
        case 'G':
            unit = std::int64_t{1} << 30;
            break;
        default:
            break;
        }
        // A unit still at 1 means that the last character was no unit letter, so it stays for the
        // digit loop to judge. Chopping shortens only this view, not the caller's bytes.
        if (unit != 1) {
            text.chop(1);
        }
    }
    // Catches both an empty text and a lone "k", which is empty once its letter is gone; the loop
    // would otherwise let them pass as 0.
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tested before the multiplication, because signed overflow is undefined. After
        // 922337203685477580 a digit 7 still fits and gives the largest value; an 8 does not.
        if (number > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    // The division avoids the overflow it tests for. With G the largest number accepted is
    // 8589934591; one more gives nothing.
    if (number > std::numeric_limits<std::int64_t>::max() / unit) {
        return std::nullopt;
    }
    return number * unit;
}

namespace {

DeploymentSettings loadFrom(const Source& source, const QString& appDir)
{
    DeploymentSettings s;

    // Read first, because ftp_password and the mirrors' passwords are descrambled with this key. A
    // site that changes it must scramble those passwords again.
    const QByteArray keyText = source.value("scramble_key", build_defaults::kScrambleKey);
    const auto key = parseScrambleKey(keyText);
    if (!key) {
        refuseSetting(AU_TR("settings", "The setting scramble_key must be 16 hexadecimal digits."));
    }
    s.scrambleKey = *key;

    s.ftpUser = source.value("ftp_user", build_defaults::kFtpUser);
    bool plainPassword = false;
    const QByteArray password = source.value("ftp_password", build_defaults::kFtpPassword, &plainPassword);
    // The built-in password takes the scrambled path as well, since only a value from the
    // environment counts as plain.
    s.ftpPassword = plainPassword ? password : DescrambleText(password, s.scrambleKey);

    s.ftpPort = readFtpPort(source);
    const auto passive = strictInteger(source.value("ftp_passive", build_defaults::kFtpPassive));
    if (!passive || (*passive != 0 && *passive != 1)) {
        refuseSetting(AU_TR("settings", "The setting ftp_passive must be 0 (active) or 1 (passive)."));
    }
    s.ftpPassive = *passive == 1;

    s.ftpTls = readFtpTls(source, appDir);
    s.ftpMirrors = readFtpMirrors(source, s.scrambleKey);

    const auto timeout = strictInteger(source.value("db_timeout", "300"));
    if (!timeout || *timeout < 0) {
        refuseSetting(AU_TR("settings", "The setting db_timeout must be a number of seconds, 0 for none."));
    }
    s.database.ioTimeoutSeconds = static_cast<unsigned>(*timeout);
    readPacing(source, s);
    // One rule for the database switches: "yes" or 2 is refused, not read as on. The name goes
    // into the message, so it must be the key itself.
    const auto flag = [&source](const char* name, const char* builtIn) {
        const auto value = strictInteger(source.value(name, builtIn));
        if (!value || (*value != 0 && *value != 1)) {
            refuseSetting(AU_TR("settings", "The setting %1 must be 0 or 1.").arg(QLatin1String(name)));
        }
        return *value == 1;
    };
    s.database.tls = flag("db_tls", "0");
    // On by default although db_tls is off, so a site that sets only db_tls to 1 gets tlsVerify
    // with it.
    s.database.tlsVerify = flag("db_tls_verify", "1");
    s.database.tlsCaFile = source.value("db_tls_ca", "");

    s.defaultHost = source.value("default_host", build_defaults::kDefaultHost);
    s.publicKey = source.value("public_key", build_defaults::kPublicKey);
    s.language = readLanguage(source);
    s.log = readLog(source);
    return s;
}

} // namespace

DeploymentSettings DeploymentSettings::load(const QString& appDir, const QProcessEnvironment& environment)
{
    const IniFile file(resolveLocalPath(appDir + QStringLiteral("autoupdate.ini")));
    // The empty last key means that nothing has been read yet; the handler below tests for it.
    const Source source{file, environment, {}};
    try {
        return loadFrom(source, appDir);
    } catch (const Failure& failure) {
        // Failures with another reason, or thrown before any key was read, go on unchanged, as
        // there is no setting whose origin could be named.
        if (failure.reasonCode().text() != reason::kSetting.text() || source.lastKey.isEmpty()) {
            throw;
        }
        throw Failure(reason::kSetting,
                      Message::plain(QStringLiteral("%1: %2")).arg(source.originOfLast()).arg(failure.message()));
    }
}

// Does not refuse a bad log_level or log, so the log can be set up even when load() would stop the
// run over that same value.
LogOptions readLogOptions(const QString& appDir, const QProcessEnvironment& environment)
{
    const IniFile file(resolveLocalPath(appDir + QStringLiteral("autoupdate.ini")));
    const Source source{file, environment, {}};
    // Each value falls back by itself: a mistyped log_level becomes info, while a valid journal
    // beside it is kept.
    return {readLogLevel(source).value_or(LogOptions::Level::Info),
            readLogDestination(source).value_or(LogOptions::Destination::File)};
}

// The main password comes first, then one entry for each mirror in list order, in the form left by
// loadFrom(), after descrambling. The command line hands each to LogFile::addSecret, so a new
// password setting has to be added here too.
QList<QByteArray> DeploymentSettings::ftpPasswords() const
{
    QList<QByteArray> passwords{ftpPassword};
    for (const FtpMirror& mirror : ftpMirrors) {
        passwords.append(mirror.password);
    }
    return passwords;
}

} // namespace au
