#include "db/mysql_connection.h"

#include "common/error.h"
#include "db/named_parameters.h"

#include <QScopeGuard>

#include <mysql.h>

#include <algorithm>
#include <errmsg.h>
#include <ma_pvio.h>
#include <vector>

namespace au::db {

namespace {

using ResultHandle = std::unique_ptr<MYSQL_RES, CDeleter<&mysql_free_result>>;
using StatementHandle = std::unique_ptr<MYSQL_STMT, CDeleter<&mysql_stmt_close>>;

constexpr unsigned kDefaultPort = 3306;
// Every authentication plug-in of the connector but mysql_clear_password and dialog, which send the
// password as it is.
constexpr const char* kPluginsWithoutClearPassword =
    "mysql_native_password,mysql_old_password,client_ed25519,auth_gssapi_client,sha256_password,"
    "caching_sha2_password";

DbFailure failureOf(MYSQL* handle)
{
    return {mysql_errno(handle), QString::fromUtf8(mysql_error(handle))};
}

DbFailure failureOf(MYSQL_STMT* statement)
{
    return {mysql_stmt_errno(statement), QString::fromUtf8(mysql_stmt_error(statement))};
}

void setOption(MYSQL* handle, mysql_option option, const void* value)
{
    if (mysql_options(handle, option, value) != 0) {
        throw failureOf(handle);
    }
}

// An empty database name selects no default database, as it does in the product's client; the
// statements then fail with the server's own "No database selected".
const char* databaseOrNone(const QByteArray& name)
{
    return name.isEmpty() ? nullptr : name.constData();
}

MYSQL_TIME toMysqlTime(const QDateTime& moment)
{
    MYSQL_TIME value{};
    const QDate date = moment.date();
    const QTime time = moment.time();
    value.year = static_cast<unsigned>(date.year());
    value.month = static_cast<unsigned>(date.month());
    value.day = static_cast<unsigned>(date.day());
    value.hour = static_cast<unsigned>(time.hour());
    value.minute = static_cast<unsigned>(time.minute());
    value.second = static_cast<unsigned>(time.second());
    value.second_part = static_cast<unsigned long>(time.msec()) * 1000UL;
    value.time_type = MYSQL_TIMESTAMP_DATETIME;
    return value;
}

void sendQuery(MYSQL* handle, QByteArrayView sql)
{
    if (mysql_real_query(handle, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw failureOf(handle);
    }
}

} // namespace

void MySqlConnection::open()
{
    if (m_handle) {
        return;
    }
    ConnectionHandle handle(mysql_init(nullptr));
    if (!handle) {
        throw DbFailure(CR_OUT_OF_MEMORY, reason::kDb,
                        AU_TR("database", "The MySQL client library could not start a connection."));
    }
    MYSQL* h = handle.get();
    setOption(h, MYSQL_OPT_CONNECT_TIMEOUT, &m_connectTimeout);
    setOption(h, MYSQL_SET_CHARSET_NAME, "latin1");
    // A silent reconnect could send a statement twice; reopening is decided here, before a statement.
    const my_bool reconnect = 0;
    setOption(h, MYSQL_OPT_RECONNECT, &reconnect);
    const unsigned localInfile = 0;
    setOption(h, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    setOption(h, MYSQL_OPT_READ_TIMEOUT, &m_security.ioTimeoutSeconds);
    setOption(h, MYSQL_OPT_WRITE_TIMEOUT, &m_security.ioTimeoutSeconds);
    // Without a TLS connection to a server whose certificate verified, a server, or anybody answering
    // as one, could ask for the password in clear (mysql_clear_password, or the dialog of the PAM
    // plug-in) and the connector would send it. Only the plug-ins that never send it as it is are
    // allowed then.
    if (!m_security.tls || !m_security.tlsVerify) {
        setOption(h, MARIADB_OPT_RESTRICTED_AUTH, kPluginsWithoutClearPassword);
    }
    if (m_security.tls) {
        const my_bool enforce = 1;
        setOption(h, MYSQL_OPT_SSL_ENFORCE, &enforce);
        const my_bool verify = m_security.tlsVerify ? 1 : 0;
        setOption(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        // The library checks the chain against a given authority file whatever the verify option
        // says, so an unchecked connection gets none.
        if (m_security.tlsVerify && !m_security.tlsCaFile.isEmpty()) {
            setOption(h, MYSQL_OPT_SSL_CA, m_security.tlsCaFile.constData());
        }
    }

    QByteArray host = m_settings.server;
    if (host.isEmpty()) {
        // "localhost" alone would make the client use the Unix socket and ignore the port.
        host = QByteArrayLiteral("localhost");
        const unsigned protocol = MYSQL_PROTOCOL_TCP;
        setOption(h, MYSQL_OPT_PROTOCOL, &protocol);
    }
    if (m_settings.port < 0 || m_settings.port > 65535) {
        throw DbFailure(CR_CONNECTION_ERROR, reason::kDb,
                        AU_TR("database", "The port %1 is not a TCP port number.").arg(m_settings.port));
    }
    const unsigned port = m_settings.port == 0 ? kDefaultPort : static_cast<unsigned>(m_settings.port);
    if (mysql_real_connect(h, host.constData(), m_settings.user.constData(), m_settings.password.constData(),
                           databaseOrNone(m_settings.database), port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
        throw failureOf(h);
    }
    m_handle = std::move(handle);
    ++m_sessions;
}

bool MySqlConnection::encrypted() const
{
    return m_handle && mysql_get_ssl_cipher(m_handle.get()) != nullptr;
}

MYSQL* MySqlConnection::ready()
{
    if (m_handle) {
        if (mysql_ping(m_handle.get()) == 0) {
            return m_handle.get();
        }
        const unsigned code = mysql_errno(m_handle.get());
        if ((code != CR_SERVER_GONE_ERROR && code != CR_SERVER_LOST) || !m_reopenAllowed) {
            throw failureOf(m_handle.get());
        }
        close();
    }
    open();
    return m_handle.get();
}

void MySqlConnection::execute(QByteArrayView commandText)
{
    runCommandText(commandText, nullptr);
}

void MySqlConnection::runCommandText(QByteArrayView commandText, std::size_t* completed)
{
    MYSQL* h = ready();
    sendQuery(h, commandText);
    // Every result must be read before the connection takes the next command, and the error of a
    // later statement only shows while reading them.
    for (;;) {
        const ResultHandle result(mysql_store_result(h));
        if (!result && mysql_field_count(h) != 0) {
            throw failureOf(h);
        }
        if (completed != nullptr) {
            ++*completed;
        }
        const int status = mysql_next_result(h);
        if (status < 0) {
            return;
        }
        if (status > 0) {
            throw failureOf(h);
        }
    }
}

namespace {

// The read time-out of an open connection. The option alone only takes effect at the next connect, so
// the socket layer's own copy is changed too (its plug-in interface is public; 0 there waits for ever).
void setReadTimeout(MYSQL* handle, unsigned seconds)
{
    setOption(handle, MYSQL_OPT_READ_TIMEOUT, &seconds);
    MARIADB_PVIO* pvio = handle->net.pvio;
    if (pvio != nullptr && pvio->methods != nullptr && pvio->methods->set_timeout != nullptr) {
        pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, static_cast<int>(seconds));
    }
}

} // namespace

template <typename Step> auto MySqlConnection::withReadTimeout(unsigned seconds, const Step& step)
{
    setReadTimeout(ready(), seconds);
    const auto restore = qScopeGuard([this] {
        if (m_handle) {
            try {
                setReadTimeout(m_handle.get(), m_security.ioTimeoutSeconds);
            } catch (const DbFailure&) {
                close(); // a connection that cannot be bounded again is not used again
            }
        }
    });
    return step();
}

void MySqlConnection::executeUnbounded(QByteArrayView commandText)
{
    withReadTimeout(0, [&] { execute(commandText); });
}

void MySqlConnection::executeUnboundedCounting(QByteArrayView commandText, std::size_t& completed)
{
    completed = 0;
    withReadTimeout(0, [&] { runCommandText(commandText, &completed); });
}

std::optional<QByteArray> MySqlConnection::queryFirstFieldAfterWait(QByteArrayView sql, std::chrono::seconds wait)
{
    if (m_security.ioTimeoutSeconds == 0) {
        return queryFirstField(sql);
    }
    const auto waitSeconds = static_cast<unsigned>(std::max<std::chrono::seconds::rep>(wait.count(), 0));
    return withReadTimeout(m_security.ioTimeoutSeconds + waitSeconds, [&] { return queryFirstField(sql); });
}

std::optional<QByteArray> MySqlConnection::queryFirstField(QByteArrayView sql)
{
    MYSQL* h = ready();
    sendQuery(h, sql);
    std::optional<QByteArray> first;
    bool firstResult = true;
    for (;;) {
        const ResultHandle result(mysql_store_result(h));
        if (!result && mysql_field_count(h) != 0) {
            throw failureOf(h);
        }
        if (firstResult && result && mysql_num_fields(result.get()) > 0) {
            const MYSQL_ROW row = mysql_fetch_row(result.get());
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            if (row != nullptr && lengths != nullptr && row[0] != nullptr) {
                first = QByteArray(row[0], static_cast<qsizetype>(lengths[0]));
            }
        }
        firstResult = false;
        const int status = mysql_next_result(h);
        if (status < 0) {
            return first;
        }
        if (status > 0) {
            throw failureOf(h);
        }
    }
}

namespace {

// The value of each mark, looked up by name as the product's data-access layer does: names are compared
// without regard to case, and a name used twice takes its value twice.
std::vector<const MySqlConnection::Parameter*> valuesOfMarks(const QList<QByteArray>& names,
                                                             const QList<MySqlConnection::Parameter>& parameters)
{
    std::vector<const MySqlConnection::Parameter*> values;
    values.reserve(static_cast<std::size_t>(names.size()));
    for (const QByteArray& name : names) {
        const auto found = std::find_if(parameters.begin(), parameters.end(), [&name](const auto& parameter) {
            return parameter.name.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (found == parameters.end()) {
            throw DbFailure(CR_PARAMS_NOT_BOUND, reason::kDb,
                            AU_TR("database", "The parameter :%1 has no value.").arg(QString::fromLatin1(name)));
        }
        values.push_back(&*found);
    }
    return values;
}

} // namespace

namespace {

// A prepared statement with its values bound, run once: the values live here until it has run.
struct BoundStatement {
    StatementHandle statement;
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
    std::vector<MYSQL_TIME> times;
};

void bindValues(BoundStatement& bound, const std::vector<const MySqlConnection::Parameter*>& values)
{
    bound.binds.resize(values.size());
    bound.lengths.resize(values.size());
    bound.times.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        MYSQL_BIND& bind = bound.binds[i];
        if (const auto* text = std::get_if<QByteArray>(&values[i]->value)) {
            bound.lengths[i] = static_cast<unsigned long>(text->size());
            bind.buffer_type = MYSQL_TYPE_STRING;
            // The library only reads input buffers; the C structure has no const member for them.
            bind.buffer = const_cast<char*>(text->constData());
            bind.buffer_length = bound.lengths[i];
            bind.length = &bound.lengths[i];
        } else if (std::holds_alternative<std::monostate>(values[i]->value) ||
                   !std::get<QDateTime>(values[i]->value).isValid()) {
            bind.buffer_type = MYSQL_TYPE_NULL;
        } else {
            bound.times[i] = toMysqlTime(std::get<QDateTime>(values[i]->value));
            bind.buffer_type = MYSQL_TYPE_DATETIME;
            bind.buffer = &bound.times[i];
            bind.buffer_length = sizeof(MYSQL_TIME);
        }
    }
}

// The fields of the first row of an executed statement, each read as text.
std::optional<QList<std::optional<QByteArray>>> firstRowOf(MYSQL_STMT* statement)
{
    const my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (mysql_stmt_store_result(statement) != 0) {
        throw failureOf(statement);
    }
    const ResultHandle metadata(mysql_stmt_result_metadata(statement));
    if (!metadata) {
        return std::nullopt;
    }
    const unsigned count = mysql_num_fields(metadata.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());
    std::vector<MYSQL_BIND> binds(count);
    std::vector<QByteArray> buffers(count);
    std::vector<unsigned long> lengths(count);
    std::vector<my_bool> nulls(count);
    for (unsigned i = 0; i < count; ++i) {
        buffers[i].resize(static_cast<qsizetype>(std::max<unsigned long>(fields[i].max_length, 1)));
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = static_cast<unsigned long>(buffers[i].size());
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
    }
    if (count > 0 && mysql_stmt_bind_result(statement, binds.data()) != 0) {
        throw failureOf(statement);
    }
    const int fetched = mysql_stmt_fetch(statement);
    if (fetched == MYSQL_NO_DATA) {
        return std::nullopt;
    }
    if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
        throw failureOf(statement);
    }
    QList<std::optional<QByteArray>> row;
    for (unsigned i = 0; i < count; ++i) {
        row.append(nulls[i] != 0 ? std::nullopt
                                 : std::optional<QByteArray>(buffers[i].left(static_cast<qsizetype>(lengths[i]))));
    }
    return row;
}

} // namespace

void MySqlConnection::executeWithParameters(QByteArrayView sqlWithNamedParameters, const QList<Parameter>& parameters)
{
    static_cast<void>(runWithParameters(sqlWithNamedParameters, parameters, false));
}

std::optional<QList<std::optional<QByteArray>>>
MySqlConnection::queryRowWithParameters(QByteArrayView sqlWithNamedParameters, const QList<Parameter>& parameters)
{
    return runWithParameters(sqlWithNamedParameters, parameters, true);
}

std::optional<QList<std::optional<QByteArray>>>
MySqlConnection::runWithParameters(QByteArrayView sqlWithNamedParameters, const QList<Parameter>& parameters,
                                   bool readRow)
{
    const PositionalStatement positional = rewriteNamedParameters(sqlWithNamedParameters);
    const std::vector<const Parameter*> values = valuesOfMarks(positional.names, parameters);

    MYSQL* h = ready();
    BoundStatement bound{StatementHandle(mysql_stmt_init(h)), {}, {}, {}};
    MYSQL_STMT* statement = bound.statement.get();
    if (statement == nullptr) {
        throw failureOf(h);
    }
    if (mysql_stmt_prepare(statement, positional.text.constData(),
                           static_cast<unsigned long>(positional.text.size())) != 0) {
        throw failureOf(statement);
    }
    if (mysql_stmt_param_count(statement) != values.size()) {
        // A "?" written into the text itself would otherwise make the library read past the binds.
        throw DbFailure(CR_PARAMS_NOT_BOUND, reason::kDb,
                        AU_TR("database", "The statement's marks do not match its named parameters."));
    }
    bindValues(bound, values);
    if (!bound.binds.empty() && mysql_stmt_bind_param(statement, bound.binds.data()) != 0) {
        throw failureOf(statement);
    }
    if (mysql_stmt_execute(statement) != 0) {
        throw failureOf(statement);
    }
    return readRow ? firstRowOf(statement) : std::nullopt;
}

} // namespace au::db
