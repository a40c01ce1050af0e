#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace au::db {

// The statements of a command text of several, as the server splits it: at each ";" that stands
// outside quoted text ('…', "…", `…`, with backslash escapes) and outside comments ("-- " and "#" to the
// end of the line, "/* … */"). Each statement without its ";" and the blanks around it; statements that
// hold nothing but blanks and comments are left out, since the server answers nothing for them. Used to
// name the statement a script reached; what runs is always the whole text as the server reads it.
[[nodiscard]] QList<QByteArrayView> splitStatements(QByteArrayView text);

// The start of a statement for a reason a person reads: every run of blanks and line ends as one blank,
// at most 80 bytes, "..." when it was cut.
[[nodiscard]] QByteArray statementExcerpt(QByteArrayView statement);

} // namespace au::db
