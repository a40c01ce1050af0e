/*
 * Stores the runs of update scripts as rows of one table and reads them back, translating between
 * outcome values and the words kept in the column. The class holds nothing but a reference to the
 * connection, so whether a write commits at once or with a script depends on the transaction open
 * there. runRecordedScript inserts the row through begin, opens the transaction, then calls
 * markInTransaction and, on success, finish before COMMIT. After a failure it rolls back, asks
 * outcomeOf what survived and only then calls finish. The table must exist before any of this, and
 * an exception from the connection passes straight through to the caller.
 */
#include "db/script_records.h"

#include "db/mysql_connection.h"

#include <array>
#include <utility>

namespace au::db {

namespace {

// Both directions of the translation search this one table. The words are stored data: if one is
// changed, rows already written with it no longer translate, and latest reports them as Held. A
// new word must fit the varchar(32) outcome column.
constexpr std::array<std::pair<ScriptOutcome, const char*>, 7> kOutcomeNames{{
    {ScriptOutcome::Running, "running"},
    {ScriptOutcome::RunningInTransaction, "running-in-transaction"},
    {ScriptOutcome::Done, "done"},
    {ScriptOutcome::Failed, "failed"},
    {ScriptOutcome::Held, "held"},
    {ScriptOutcome::ResolvedDone, "resolved-done"},
    {ScriptOutcome::ResolvedRetry, "resolved-retry"},
}};

// latest reads the fields by position, so the order here is part of its logic: script is field 1,
// outcome field 7, detail field 10. A column added or moved needs the same change there and in
// kColumnCount.
const QByteArray kColumns =
    "id, script, version_id, sha256, host, started, finished, outcome, statements, last_statement, detail";
constexpr qsizetype kColumnCount = 11;

// NULL gives an invalid QDateTime, which the connection binds as NULL again, so an unfinished run
// survives being read and added anew.
QDateTime dateTimeOf(const std::optional<QByteArray>& field)
{
    return field ? QDateTime::fromString(QString::fromLatin1(*field), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                 : QDateTime();
}

// A statement about the table: its name between head and tail.
QByteArray onTable(QByteArrayView head, QByteArrayView tail)
{
    // A table name cannot be bound as a parameter, hence the joining of text; values go through
    // the bound parameters instead.
    return head.toByteArray() + ScriptRecords::kTable + tail.toByteArray();
}

MySqlConnection::Parameter text(const char* name, const QByteArray& value)
{
    return {QByteArray(name), value};
}

// The number travels as decimal text, 42 as "42", because a parameter has no integer kind; the
// server converts it for the int columns.
MySqlConnection::Parameter number(const char* name, std::int64_t value)
{
    return {QByteArray(name), QByteArray::number(value)};
}

// Keeps "not known" apart from zero: no value becomes NULL, while 0 is stored as 0, a script that
// stopped at its first statement.
MySqlConnection::Parameter nullableNumber(const char* name, std::optional<std::int64_t> value)
{
    return value ? number(name, *value) : MySqlConnection::Parameter{QByteArray(name), std::monostate()};
}

// An empty text is stored as NULL.
MySqlConnection::Parameter nullableText(const char* name, const QByteArray& value)
{
    return value.isEmpty() ? MySqlConnection::Parameter{QByteArray(name), std::monostate()} : text(name, value);
}

// The start of a statement, cut to its column.
constexpr qsizetype kLastStatementColumn = 255;

} // namespace

QByteArray outcomeName(ScriptOutcome outcome)
{
    for (const auto& [value, name] : kOutcomeNames) {
        if (value == outcome) {
            return name;
        }
    }
    // A value without an entry gives an empty name, which latest would read back as Held.
    return {};
}

std::optional<ScriptOutcome> outcomeFromName(QByteArrayView name)
{
    for (const auto& [value, known] : kOutcomeNames) {
        if (name == QByteArrayView(known)) {
            return value;
        }
    }
    return std::nullopt;
}

void ScriptRecords::ensureTable()
{
    // An existing table is left as it is, so a column changed here does not reach databases that
    // already have one. InnoDB matters: the mark set inside a script's transaction must vanish on
    // ROLLBACK, which an engine without transactions would not do.
    m_connection.execute(onTable("CREATE TABLE IF NOT EXISTS `", "` (\r\n"
                                                                 "  `id` int(11) NOT NULL AUTO_INCREMENT,\r\n"
                                                                 "  `script` varchar(255) NOT NULL,\r\n"
                                                                 "  `version_id` int(11) DEFAULT NULL,\r\n"
                                                                 "  `sha256` char(64) NOT NULL,\r\n"
                                                                 "  `host` char(100) DEFAULT NULL,\r\n"
                                                                 "  `started` datetime NOT NULL,\r\n"
                                                                 "  `finished` datetime DEFAULT NULL,\r\n"
                                                                 "  `outcome` varchar(32) NOT NULL,\r\n"
                                                                 "  `statements` int(11) DEFAULT NULL,\r\n"
                                                                 "  `last_statement` varchar(255) DEFAULT NULL,\r\n"
                                                                 "  `detail` text,\r\n"
                                                                 "  PRIMARY KEY (`id`),\r\n"
                                                                 "  KEY `script` (`script`)\r\n"
                                                                 ") ENGINE=InnoDB DEFAULT CHARSET=latin1\r\n"));
}

std::optional<ScriptRecord> ScriptRecords::latest(const QByteArray& script)
{
    // Ids grow with each insert, so the highest id is the newest record, including one added later
    // as a decision about a held script.
    const auto row = m_connection.queryRowWithParameters(
        onTable(QByteArray("select " + kColumns + " from "), " where script = :script order by id desc limit 1"),
        {text("script", script)});
    if (!row || row->size() != kColumnCount) {
        return std::nullopt;
    }
    const QList<std::optional<QByteArray>>& field = *row;
    ScriptRecord record;
    record.id = field[0].value_or("0").toLongLong();
    record.script = field[1].value_or(QByteArray());
    record.version = field[2].value_or("0").toInt();
    record.digest = field[3].value_or(QByteArray());
    record.host = field[4].value_or(QByteArray());
    record.started = dateTimeOf(field[5]);
    record.finished = dateTimeOf(field[6]);
    // An outcome this program does not know was written by a newer one: nothing of it is guessed, and
    // the script is held like one that stopped half-way.
    record.outcome = outcomeFromName(field[7].value_or(QByteArray())).value_or(ScriptOutcome::Held);
    // NULL leaves the count unset instead of turning it into 0.
    if (field[8]) {
        record.statements = field[8]->toLongLong();
    }
    record.lastStatement = field[9].value_or(QByteArray());
    record.detail = field[10].value_or(QByteArray());
    return record;
}

std::int64_t ScriptRecords::begin(const ScriptRecord& run)
{
    // Works on a copy with the ending cleared, so whatever the caller left in those fields cannot
    // make a starting run look finished.
    ScriptRecord begun = run;
    begun.outcome = ScriptOutcome::Running;
    begun.finished = QDateTime();
    begun.statements.reset();
    begun.lastStatement.clear();
    begun.detail.clear();
    return add(begun);
}

std::int64_t ScriptRecords::add(const ScriptRecord& record)
{
    // The record's own id is not sent; the server assigns one. The statement's start is cut by
    // bytes, which suits a latin1 column: of 300 bytes the first 255 are kept.
    m_connection.executeWithParameters(
        onTable("insert into ", " (script, version_id, sha256, host, started, finished, outcome, statements,"
                                " last_statement, detail) values (:script, :version_id, :sha256, :host, :started,"
                                " :finished, :outcome, :statements, :last_statement, :detail)"),
        {text("script", record.script),
         number("version_id", record.version),
         text("sha256", record.digest),
         text("host", record.host),
         {QByteArrayLiteral("started"), record.started},
         {QByteArrayLiteral("finished"), record.finished},
         text("outcome", outcomeName(record.outcome)),
         nullableNumber("statements", record.statements),
         nullableText("last_statement", record.lastStatement.left(kLastStatementColumn)),
         nullableText("detail", record.detail)});
    // The server keeps this value per session, so inserts by other clients do not disturb it, but
    // it has to be read before another insert on this connection.
    return m_connection.queryFirstField("select LAST_INSERT_ID()").value_or("0").toLongLong();
}

void ScriptRecords::markInTransaction(std::int64_t id)
{
    // For example, a script runs an UPDATE, then an ALTER, then fails: the ALTER has committed
    // this mark, so it is still there after ROLLBACK. Without the ALTER, ROLLBACK brings back
    // "running".
    m_connection.executeWithParameters(
        onTable("update ", " set outcome = :outcome where id = :id"),
        {text("outcome", outcomeName(ScriptOutcome::RunningInTransaction)), number("id", id)});
}

std::optional<ScriptOutcome> ScriptRecords::outcomeOf(std::int64_t id)
{
    const auto row =
        m_connection.queryRowWithParameters(onTable("select outcome from ", " where id = :id"), {number("id", id)});
    // A missing row, a NULL and an unknown word all give nothing here, whereas latest turns an
    // unknown word into Held.
    if (!row || row->isEmpty() || !row->front()) {
        return std::nullopt;
    }
    return outcomeFromName(*row->front());
}

void ScriptRecords::finish(std::int64_t id, ScriptOutcome outcome, const QDateTime& finished,
                           const ScriptRecord& ending)
{
    // For Done this runs before COMMIT and takes effect together with the script; after a failure
    // it runs behind the ROLLBACK and stands alone. Of ending, only the statement count, last
    // statement and detail are used; its own outcome and finished are ignored.
    m_connection.executeWithParameters(
        onTable("update ", " set outcome = :outcome, finished = :finished, statements = :statements,"
                           " last_statement = :last_statement, detail = :detail where id = :id"),
        {text("outcome", outcomeName(outcome)),
         {QByteArrayLiteral("finished"), finished},
         nullableNumber("statements", ending.statements),
         nullableText("last_statement", ending.lastStatement.left(kLastStatementColumn)),
         nullableText("detail", ending.detail),
         number("id", id)});
}

} // namespace au::db
