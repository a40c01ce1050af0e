#include "db/named_parameters.h"

namespace au::db {
namespace {

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The server starts a "--" comment only when a blank or a control character follows the dashes, so
// "5--1" stays arithmetic.
bool startsDashComment(QByteArrayView sql, qsizetype i)
{
    if (sql[i] != '-' || i + 1 >= sql.size() || sql[i + 1] != '-') {
        return false;
    }
    return i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ';
}

// The index just past a quoted text or identifier that opens at i. Inside '...' and "..." a
// backslash escapes the next byte; in all three kinds a doubled quote stands for itself. An
// unterminated quote runs to the end, where the server will reject it.
qsizetype skipQuoted(QByteArrayView sql, qsizetype i)
{
    const char quote = sql[i];
    const bool backslashEscapes = quote != '`';
    for (++i; i < sql.size(); ++i) {
        if (backslashEscapes && sql[i] == '\\') {
            ++i;
        } else if (sql[i] == quote) {
            if (i + 1 < sql.size() && sql[i + 1] == quote) {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return sql.size();
}

qsizetype skipToLineEnd(QByteArrayView sql, qsizetype i)
{
    while (i < sql.size() && sql[i] != '\n') {
        ++i;
    }
    return i;
}

qsizetype skipBlockComment(QByteArrayView sql, qsizetype i)
{
    for (i += 2; i + 1 < sql.size(); ++i) {
        if (sql[i] == '*' && sql[i + 1] == '/') {
            return i + 2;
        }
    }
    return sql.size();
}

} // namespace

PositionalStatement rewriteNamedParameters(QByteArrayView sql)
{
    PositionalStatement result;
    result.text.reserve(sql.size());
    qsizetype i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        qsizetype next = i + 1;
        if (c == '\'' || c == '"' || c == '`') {
            next = skipQuoted(sql, i);
        } else if (c == '#' || startsDashComment(sql, i)) {
            next = skipToLineEnd(sql, i);
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            next = skipBlockComment(sql, i);
        } else if (c == ':' && i + 1 < sql.size() && isNameCharacter(sql[i + 1])) {
            next = i + 1;
            while (next < sql.size() && isNameCharacter(sql[next])) {
                ++next;
            }
            result.names.append(sql.sliced(i + 1, next - i - 1).toByteArray());
            result.text.append('?');
            i = next;
            continue;
        }
        result.text.append(sql.sliced(i, next - i));
        i = next;
    }
    return result;
}

} // namespace au::db
