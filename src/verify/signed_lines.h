#pragma once

#include <QByteArrayView>
#include <QList>

#include <optional>

// The lines of the signed index files of a product folder (RELEASE, PROGRAMS), and how those files
// grow. Each line is "<kind> <fields>", LF or CR LF ends, blank lines passed over; a line that starts
// with "\" has the path at its end escaped as sha256sum escapes names.
//
// Growth: a line of a kind this updater does not know, its kind being a word of lower-case letters,
// digits and "-" that starts with a letter, is kept and ignored, so that a publisher can add facts that
// older updaters may pass over. A change they must not pass over is announced by a line "format <N>":
// a file whose format is above what this updater reads is refused with E-SIG-FORMAT, asking for the
// updater to be updated. A file without a format line is format 1.
namespace au::verify::detail {

struct SignedLine {
    int number = 0;         // counting every line of the file from 1
    QByteArrayView text;    // without its line end and without a leading "\"
    bool escaped = false;   // the line started with "\"
    QByteArrayView written; // the whole line as written, without its line end
};

[[nodiscard]] QList<SignedLine> signedLines(QByteArrayView text);

// The line's kind: its first word, when that is a word a kind may be and a blank or the line's end
// follows it.
[[nodiscard]] std::optional<QByteArrayView> kindOf(QByteArrayView line);

// The file's format (1 without a format line). Throws VerifyFailure: E-SIG-LIST for a format line
// without a plain number or a second one, E-SIG-FORMAT for a format above readable. fileName names the
// file in the reason.
int formatOf(const QList<SignedLine>& lines, QByteArrayView fileName, int readable);

} // namespace au::verify::detail
