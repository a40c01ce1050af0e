#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace au::db {

// A statement with named parameters (":version_id") turned into one the server can prepare: each
// name becomes "?", and names lists the names in the order of their marks (a name used twice is
// listed twice).
struct PositionalStatement {
    QByteArray text;
    QList<QByteArray> names;
};

// A name is a colon followed by letters, digits and underscores. Colons inside quoted texts, quoted
// identifiers and comments are left alone, as are colons not followed by a name character (":=").
[[nodiscard]] PositionalStatement rewriteNamedParameters(QByteArrayView sql);

} // namespace au::db
