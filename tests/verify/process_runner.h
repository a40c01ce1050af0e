#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace au::test {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end with the given standard input; a program that cannot start or crashes
// fails the test.
ProcessResult runProgram(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                         const QString& workingDirectory = {});

// Debian's minisign, the reference implementation the signatures must agree with.
[[nodiscard]] QString minisignProgram();

} // namespace au::test
