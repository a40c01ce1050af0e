#include "update/check/manifest.h"

#include "common/ascii_case.h"
#include "common/safe_name.h"
#include "settings/ini_format.h"

#include <limits>

namespace au {

QList<ManifestEntry> readManifest(QByteArrayView content)
{
    const IniDocument manifest = IniDocument::parse(content);
    QList<ManifestEntry> entries;
    // Every section is listed, however long the manifest: the section-name buffer of the settings
    // functions would silently leave the rest of a long manifest out of the update.
    for (const QByteArray& section : manifest.sectionNames(std::numeric_limits<qsizetype>::max())) {
        ManifestEntry entry;
        entry.name = manifest.value(section, "Name").value_or(QByteArray());
        entry.type = manifest.value(section, "type").value_or(QByteArray());
        entry.size = manifest.value(section, "Size").value_or(QByteArray());
        entry.date = manifest.value(section, "Date").value_or(QByteArray());
        entries.append(entry);
    }
    return entries;
}

bool isListableEntry(const ManifestEntry& entry)
{
    if (!isSafeRelativeName(entry.name)) {
        return false;
    }
    if (asciiUpper(entry.type) == "BIN") {
        return isSafeRelativeName(entry.name.size() > 4 ? entry.name.sliced(4) : QByteArray());
    }
    return true;
}

} // namespace au
