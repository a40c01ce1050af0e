#pragma once

#include "harness/qt_printers.h"

#include <QByteArray>
#include <QString>

#include <map>

namespace au::test {

// The source tree and the build tree of this run, as CTest hands them to every test.
[[nodiscard]] QString sourceDir();
[[nodiscard]] QString binaryDir();

// Writes bytes to a file, creating missing folders; fails the test on any error.
void writeFile(const QString& path, const QByteArray& bytes);
[[nodiscard]] QByteArray readFile(const QString& path);
// Every entry below folder (the folder included) with its owner, group, bits and content, as lstat sees
// it: a change of any of them, say outside an installation a test attacks, shows as a difference.
[[nodiscard]] std::map<QString, QByteArray> ownersAndContents(const QString& folder);

} // namespace au::test
