#include "db/recorded_script.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "db/db_log.h"
#include "db/mysql_connection.h"
#include "db/sql_statements.h"

namespace au::db {

namespace {

// Keeps a connection from reopening while a transaction is open on it.
class NoReopen {
public:
    explicit NoReopen(MySqlConnection& connection)
        : m_connection(connection)
        , m_before(connection.reopenAllowed())
    {
        m_connection.setReopenAllowed(false);
    }
    ~NoReopen() { m_connection.setReopenAllowed(m_before); }
    NoReopen(const NoReopen&) = delete;
    NoReopen& operator=(const NoReopen&) = delete;

private:
    MySqlConnection& m_connection;
    bool m_before;
};

// A script's failure as a site reports it: the server's error number and text when the server refused
// it, otherwise what went wrong on the way.
QString failureText(const std::exception& failure)
{
    if (const auto* refused = dynamic_cast<const DbFailure*>(&failure)) {
        return QStringLiteral("MySQL error %1: %2").arg(QString::number(refused->code()), refused->text());
    }
    return QString::fromUtf8(failure.what());
}

// After a failure inside the transaction: takes it back, and reads from the record whether something of
// it had committed before. Running when the session is gone and nobody can tell.
ScriptOutcome settleFailure(MySqlConnection& connection, ScriptRecords& records, const ScriptJob& job,
                            const ScriptEnding& ending)
{
    try {
        connection.execute("ROLLBACK");
        const std::optional<ScriptOutcome> seen = records.outcomeOf(ending.recordId);
        // Something committed in the middle, so what the statements before it did stayed: the script is
        // held. A script that stopped at its first statement left nothing of its own, whatever that
        // statement committed before it failed.
        const bool partly = seen == ScriptOutcome::RunningInTransaction && ending.statementsDone > 0;
        const ScriptOutcome outcome = partly ? ScriptOutcome::Held : ScriptOutcome::Failed;
        db::ScriptRecord end;
        end.statements = static_cast<std::int64_t>(ending.statementsDone);
        end.lastStatement = ending.statementReached;
        end.detail = ending.failure.toUtf8();
        records.finish(ending.recordId, outcome, job.now, end);
        return outcome;
    } catch (const std::exception&) {
        return ScriptOutcome::Running;
    }
}

void logEnding(const ScriptJob& job, const ScriptEnding& ending)
{
    const QString name = decodeGbk(job.name);
    switch (ending.outcome) {
    case ScriptOutcome::Done:
        qCInfo(lcDb).noquote() << "update script" << name << "ran," << ending.statementsDone << "statement(s)";
        return;
    case ScriptOutcome::Held:
        qCWarning(lcDb).noquote() << "update script" << name << "failed at its statement" << ending.statementsDone + 1
                                  << "after part of it committed; it is held:" << ending.failure;
        return;
    case ScriptOutcome::Running:
        qCWarning(lcDb).noquote() << "update script" << name << "lost its session at its statement"
                                  << ending.statementsDone + 1 << ":" << ending.failure;
        return;
    default:
        qCWarning(lcDb).noquote() << "update script" << name << "failed at its statement" << ending.statementsDone + 1
                                  << "and was taken back whole:" << ending.failure;
    }
}

} // namespace

void insertHistoryRow(MySqlConnection& connection, const QDateTime& when, const QString& hostAddress,
                      const QString& versionId, const QByteArray& scriptLog)
{
    const QByteArray sqlText = scriptLog.isEmpty() ? encodeGbk(u"无脚本") : scriptLog;
    connection.executeWithParameters("insert into version_log (version_id,update_time,Hostip,sql_text)\r\n"
                                     " values (:version_id,:update_time,:Hostip,:sql_text)\r\n",
                                     {
                                         {QByteArrayLiteral("version_id"), encodeGbk(versionId)},
                                         {QByteArrayLiteral("update_time"), when},
                                         {QByteArrayLiteral("Hostip"), encodeGbk(hostAddress)},
                                         {QByteArrayLiteral("sql_text"), sqlText},
                                     });
}

ScriptEnding runRecordedScript(MySqlConnection& connection, const ScriptJob& job)
{
    ScriptEnding ending;
    ScriptRecords records(connection);
    try {
        ScriptRecord run;
        run.script = job.name;
        run.version = job.version;
        run.digest = job.digest;
        run.host = encodeGbk(job.host);
        run.started = job.now;
        ending.recordId = records.begin(run);
        connection.execute("START TRANSACTION");
    } catch (const std::exception& failure) {
        // Nothing of the script ran.
        ending.failure = failureText(failure);
        logEnding(job, ending);
        return ending;
    }
    const NoReopen noReopen(connection);
    try {
        records.markInTransaction(ending.recordId);
        if (!job.completedByHand) {
            // A migration of a large table may keep the server silent for long: no read time-out here.
            connection.executeUnboundedCounting(job.commandText, ending.statementsDone);
        }
        // The row comes last, so that a history table that takes no transaction (MyISAM) only ever
        // gains it after the script's own changes.
        insertHistoryRow(connection, job.now, job.host, QString::number(job.version), job.log);
        db::ScriptRecord end;
        end.statements = static_cast<std::int64_t>(ending.statementsDone);
        if (job.completedByHand) {
            end.detail = QByteArrayLiteral("completed by hand, as support resolved it; not run");
        }
        records.finish(ending.recordId, ScriptOutcome::Done, job.now, end);
        connection.execute("COMMIT");
        ending.outcome = ScriptOutcome::Done;
    } catch (const std::exception& failure) {
        ending.failure = failureText(failure);
        const QList<QByteArrayView> statements = splitStatements(job.commandText);
        if (ending.statementsDone < static_cast<std::size_t>(statements.size())) {
            ending.statementReached = statementExcerpt(statements[static_cast<qsizetype>(ending.statementsDone)]);
        }
        ending.outcome = settleFailure(connection, records, job, ending);
    }
    logEnding(job, ending);
    return ending;
}

} // namespace au::db
