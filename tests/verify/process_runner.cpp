#include "process_runner.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace au::test {

ProcessResult runProgram(const QString& program, const QStringList& arguments, const QByteArray& input,
                         const QString& workingDirectory)
{
    QProcess process;
    if (!workingDirectory.isEmpty()) {
        process.setWorkingDirectory(workingDirectory);
    }
    process.start(program, arguments);
    if (!process.waitForStarted(-1)) {
        ADD_FAILURE() << "cannot start " << program.toStdString() << ": " << process.errorString().toStdString();
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    ProcessResult result;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << program.toStdString() << " crashed: " << result.err.toStdString();
        return result;
    }
    result.exitCode = process.exitCode();
    return result;
}

QString minisignProgram()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (program.isEmpty()) {
        ADD_FAILURE() << "minisign is not installed (Debian package minisign)";
    }
    return program;
}

} // namespace au::test
