#include "db/sql_statements.h"

namespace au::db {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Where the comment or quoted text that starts at i ends (the index after it); i itself when none
// starts there.
qsizetype skipQuotedOrComment(QByteArrayView text, qsizetype i)
{
    const qsizetype n = text.size();
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
        qsizetype j = i + 1;
        while (j < n && text[j] != c) {
            j += (text[j] == '\\' && c != '`' && j + 1 < n) ? 2 : 1;
        }
        return std::min(j + 1, n);
    }
    const bool dashes = c == '-' && i + 1 < n && text[i + 1] == '-' && (i + 2 == n || isBlank(text[i + 2]));
    if (c == '#' || dashes) {
        qsizetype j = i;
        while (j < n && text[j] != '\n') {
            ++j;
        }
        return j;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
        const qsizetype close = text.sliced(i + 2).indexOf("*/");
        return close < 0 ? n : i + 2 + close + 2;
    }
    return i;
}

// Whether a piece holds anything but blanks and comments.
bool holdsStatement(QByteArrayView piece)
{
    qsizetype i = 0;
    while (i < piece.size()) {
        if (isBlank(piece[i])) {
            ++i;
            continue;
        }
        const qsizetype next = skipQuotedOrComment(piece, i);
        const char c = piece[i];
        if (next == i || c == '\'' || c == '"' || c == '`') {
            return true;
        }
        i = next;
    }
    return false;
}

QByteArrayView trimmed(QByteArrayView piece)
{
    while (!piece.isEmpty() && isBlank(piece.front())) {
        piece = piece.sliced(1);
    }
    while (!piece.isEmpty() && isBlank(piece.back())) {
        piece.chop(1);
    }
    return piece;
}

} // namespace

QList<QByteArrayView> splitStatements(QByteArrayView text)
{
    QList<QByteArrayView> statements;
    qsizetype start = 0;
    qsizetype i = 0;
    const auto close = [&](qsizetype end) {
        const QByteArrayView piece = text.sliced(start, end - start);
        if (holdsStatement(piece)) {
            statements.append(trimmed(piece));
        }
    };
    while (i < text.size()) {
        if (text[i] == ';') {
            close(i);
            start = ++i;
            continue;
        }
        const qsizetype next = skipQuotedOrComment(text, i);
        i = next == i ? i + 1 : next;
    }
    close(text.size());
    return statements;
}

QByteArray statementExcerpt(QByteArrayView statement)
{
    constexpr qsizetype kLongest = 80;
    QByteArray excerpt;
    bool blank = false;
    for (const char c : statement) {
        if (isBlank(c)) {
            blank = !excerpt.isEmpty();
            continue;
        }
        if (blank) {
            excerpt += ' ';
            blank = false;
        }
        excerpt += c;
        if (excerpt.size() > kLongest) {
            return excerpt.left(kLongest) + "...";
        }
    }
    return excerpt;
}

} // namespace au::db
