#pragma once

#include <QList>
#include <QString>

namespace au {

struct LocalEntry {
    QString path; // full path
    QString name;
    bool isFolder = false;
};

// The entries directly inside a folder, as the shell's folder view lists them: hidden entries (names
// beginning with ".") left out, folders first, then names in natural order, so that a manifest for
// version 9 comes before one for version 10. A missing folder lists nothing.
[[nodiscard]] QList<LocalEntry> listLocalFolder(const QString& folder);

// Compares names so that runs of digits go by their value ("9.ini" < "10.ini"), the rest without
// regard to case, and equal-looking names in a fixed order.
[[nodiscard]] bool naturalLess(const QString& a, const QString& b);

} // namespace au
