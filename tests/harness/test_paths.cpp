#include "harness/test_paths.h"

#include "harness/test_failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace au::test {

namespace {
QString fromEnvironment(const char* name, const char* fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : QString::fromLocal8Bit(value);
}
} // namespace

QString sourceDir()
{
    return fromEnvironment("AU_SOURCE_DIR", AU_DEFAULT_SOURCE_DIR);
}

QString binaryDir()
{
    return fromEnvironment("AU_BINARY_DIR", AU_DEFAULT_BINARY_DIR);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        AU_FAIL_RUNNING_TEST("cannot write " + path.toStdString());
        return;
    }
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        AU_FAIL_RUNNING_TEST("cannot read " + path.toStdString());
        return {};
    }
    return file.readAll();
}

} // namespace au::test
