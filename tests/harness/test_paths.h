#pragma once

#include "harness/qt_printers.h"

#include <QByteArray>
#include <QString>

namespace au::test {

// The source tree and the build tree of this run, as CTest hands them to every test.
[[nodiscard]] QString sourceDir();
[[nodiscard]] QString binaryDir();

// Writes bytes to a file, creating missing folders; fails the test on any error.
void writeFile(const QString& path, const QByteArray& bytes);
[[nodiscard]] QByteArray readFile(const QString& path);

} // namespace au::test
