#include "db/database_link.h"

#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "db/db_log.h"
#include "db/recorded_script.h"
#include "platform/host.h"
#include "settings/ini_file.h"
#include "settings/local_path.h"

#include <QFile>

#include <array>
#include <cstdint>
#include <optional>

namespace au {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 100;
constexpr QByteArrayView kSection = "qmdatacont";
constexpr QByteArrayView kLineBreak = "\r\n";

// A statement held as a list of lines reads back with CR LF after every line.
QByteArray joinedLines(std::initializer_list<QByteArrayView> lines)
{
    QByteArray text;
    for (const QByteArrayView line : lines) {
        text.append(line).append(kLineBreak);
    }
    return text;
}

// The lines of a text file: a line ends at CR, LF or CR LF, and a break at the very end starts no
// further line.
QList<QByteArrayView> splitLines(QByteArrayView text)
{
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.append(text.sliced(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) {
        lines.append(text.sliced(start));
    }
    return lines;
}

QByteArray readScript(const QString& path)
{
    QFile file(resolveLocalPath(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(reason::kDisk, AU_TR("database", "Cannot open %1: %2").arg(path, file.errorString()));
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw Failure(reason::kDisk, AU_TR("database", "Cannot read %1: %2").arg(path, file.errorString()));
    }
    return content;
}

} // namespace

DatabaseLink::DatabaseLink(const ScrambleKey& key, const Clock& clock)
    : m_key(key)
    , m_clock(clock)
{
    m_sqlDatabase.setConnectTimeout(kConnectTimeoutSeconds);
}

DatabaseReach DatabaseLink::ConnectDatabase(const QString& appDir, bool scrambledNames)
{
    const IniFile DbSettingsIni(appDir + QStringLiteral("Davazire.inf"));
    m_sqlDatabase.close();

    db::ConnectionSettings settings;
    settings.database = DbSettingsIni.readString(kSection, "database", "zoror");
    settings.server = DbSettingsIni.readString(kSection, "server", "");
    settings.user = DbSettingsIni.readString(kSection, "user", "root");
    // The defaults stand in for missing keys before descrambling, so a scrambled file without them
    // connects with empty names, as the product does.
    if (scrambledNames) {
        settings.database = DescrambleText(settings.database, m_key);
        settings.server = DescrambleText(settings.server, m_key);
        settings.user = DescrambleText(settings.user, m_key);
    }
    settings.password = DescrambleText(DbSettingsIni.readString(kSection, "pw", ""), m_key);
    LogFile::addSecret(settings.password);
    settings.port = DbSettingsIni.readInteger(kSection, "port", 3306);
    m_sqlDatabase.setSettings(settings);

    DatabaseReach reach;
    try {
        m_sqlDatabase.open();
        reach.reachable = true;
    } catch (const Failure& failure) {
        reach.reason = failure.text();
    }
    return reach;
}

QString DatabaseLink::ReadDataVersion()
{
    m_sqlDatabase.execute(joinedLines({
        "CREATE TABLE IF NOT EXISTS `version_log` (",
        "  `lsh` int(11) NOT NULL AUTO_INCREMENT,",
        "  `version_id` int(11) DEFAULT NULL,",
        "  `update_time` datetime DEFAULT NULL,",
        "  `Hostip` char(100) DEFAULT NULL,",
        "  `sql_text` longtext,",
        "  PRIMARY KEY (`lsh`)",
        ") ENGINE=InnoDB DEFAULT CHARSET=latin1",
    }));
    const auto version = m_sqlDatabase.queryFirstField("select max(version_id) from version_log ");
    if (version && !version->isEmpty()) {
        return QString::fromLatin1(*version);
    }
    return QStringLiteral("1");
}

namespace {

// The command text of appDir + "Update/" + name, and its script log.
QByteArray scriptCommandText(const QString& appDir, const QByteArray& name, QByteArray& log)
{
    const QByteArray content = readScript(appDir + QStringLiteral("Update/") + decodeGbk(name));
    QByteArray commandText;
    for (const QByteArrayView line : splitLines(content)) {
        commandText.append(line).append(kLineBreak);
    }
    log.append('#' + name).append(kLineBreak);
    log.append(commandText + '\r').append(kLineBreak);
    return commandText;
}

// A script's failure as a site reports it: the server's error number and text when the server refused
// it, otherwise what went wrong on the way.
QString scriptFailureText(const std::exception& failure)
{
    if (const auto* refused = dynamic_cast<const DbFailure*>(&failure)) {
        return QStringLiteral("MySQL error %1: %2").arg(QString::number(refused->code()), refused->text());
    }
    return QString::fromUtf8(failure.what());
}

void logScriptRun(const QByteArray& name, const ScriptRun& run)
{
    if (run.succeeded) {
        qCInfo(lcDb).noquote() << "update script" << decodeGbk(name) << "ran";
    } else {
        qCWarning(lcDb).noquote() << "update script" << decodeGbk(name) << "failed:" << run.failure;
    }
}

} // namespace

ScriptRun DatabaseLink::RunUpdateScript(const QString& appDir, const QByteArray& name)
{
    ScriptRun run;
    try {
        const QByteArray commandText = scriptCommandText(appDir, name, run.log);
        m_sqlDatabase.execute(commandText);
        run.succeeded = true;
    } catch (const std::exception& failure) {
        // No message and no status text, as the product does: the caller learns of it from the result,
        // and the log keeps the script's text for the history row.
        run.failure = scriptFailureText(failure);
    }
    logScriptRun(name, run);
    return run;
}

db::ScriptEnding DatabaseLink::runRecordedUpdateScript(const QString& appDir, const QByteArray& name,
                                                       const ScriptIdentity& identity, const QString& hostAddress,
                                                       QByteArray& log, bool completedByHand)
{
    db::ScriptJob job;
    job.name = name;
    job.version = identity.version;
    job.digest = identity.digest;
    job.host = hostAddress;
    job.now = m_clock.now();
    job.completedByHand = completedByHand;
    try {
        job.commandText = scriptCommandText(appDir, name, job.log);
    } catch (const std::exception& failure) {
        db::ScriptEnding unread;
        unread.failure = scriptFailureText(failure);
        qCWarning(lcDb).noquote() << "update script" << decodeGbk(name) << "cannot be read:" << unread.failure;
        return unread;
    }
    log = job.log;
    return db::runRecordedScript(m_sqlDatabase, job);
}

bool DatabaseLink::lockMigrations(std::chrono::seconds wait)
{
    if (migrationsLocked()) {
        return true;
    }
    m_migrationLock.emplace(m_sqlDatabase);
    if (!m_migrationLock->acquire(wait)) {
        m_migrationLock.reset();
        return false;
    }
    // From here to the release, the lock's session is the only one: a session that ends ends the
    // migration, since a reopened one would hold no lock and know nothing of what ran.
    m_sqlDatabase.setReopenAllowed(false);
    return true;
}

bool DatabaseLink::confirmMigrationLock()
{
    return m_migrationLock && m_migrationLock->confirm();
}

void DatabaseLink::unlockMigrations() noexcept
{
    m_migrationLock.reset();
    m_sqlDatabase.setReopenAllowed(true);
}

bool DatabaseLink::RecordUpdateHistory(const QString& hostAddress, const QString& versionId,
                                       const QByteArray& scriptLog)
{
    try {
        db::insertHistoryRow(m_sqlDatabase, m_clock.now(), hostAddress, versionId, scriptLog);
        qCInfo(lcDb).noquote() << "history row recorded for data version" << versionId;
        return true;
    } catch (const std::exception& failure) {
        qCWarning(lcDb).noquote() << "the history row for data version" << versionId
                                  << "could not be recorded:" << QString::fromUtf8(failure.what());
        return false;
    }
}

bool GetLocalIP(QString& address)
{
    const std::optional<std::array<std::uint8_t, 4>> bytes = platform::ownHostIpv4Address();
    if (!bytes) {
        return false;
    }
    address = QStringLiteral("%1.%2.%3.%4").arg((*bytes)[0]).arg((*bytes)[1]).arg((*bytes)[2]).arg((*bytes)[3]);
    return true;
}

} // namespace au
