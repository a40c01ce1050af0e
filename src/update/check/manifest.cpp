#include "update/check/manifest.h"

#include "common/ascii_case.h"
#include "common/safe_name.h"
#include "settings/ini_format.h"

namespace au {

QList<ManifestEntry> readManifest(QByteArrayView content)
{
    const IniDocument manifest = IniDocument::parse(content);
    QList<ManifestEntry> entries;
    // Every section is listed, however long the manifest: the section-name buffer of the settings
    // functions would silently leave the rest of a long manifest out of the update. A section whose name an earlier one
    // has (in any letter case) reads as that earlier one, as the profile functions read it by name.
    const QList<const IniDocument::Section*> sections = manifest.sectionsAsRead();
    entries.reserve(sections.size());
    for (const IniDocument::Section* section : sections) {
        ManifestEntry entry;
        entry.name = IniDocument::valueIn(*section, "Name").value_or(QByteArray());
        entry.type = IniDocument::valueIn(*section, "type").value_or(QByteArray());
        entry.size = IniDocument::valueIn(*section, "Size").value_or(QByteArray());
        entry.date = IniDocument::valueIn(*section, "Date").value_or(QByteArray());
        entries.append(std::move(entry));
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
