#include "install/site_settings.h"

#include "common/gbk_text.h"
#include "settings/ini_format.h"

namespace au {

bool isSiteSettingsFile(QByteArrayView name)
{
    return gbkEqualsIgnoreCase(name, "Davazire.inf") || gbkEqualsIgnoreCase(name, "autoupdate.ini");
}

QByteArray mergedSiteSettings(QByteArrayView site, QByteArrayView shipped)
{
    QByteArray merged = site.toByteArray();
    const IniDocument release = IniDocument::parse(shipped);
    for (const IniDocument::Section& section : release.sections()) {
        for (const IniDocument::Entry& entry : section.entries) {
            // Read again each time: the first of two keys of one name is the one readers see.
            if (!IniDocument::parse(merged).value(section.name, entry.key)) {
                merged = iniWithValue(merged, section.name, entry.key, entry.value);
            }
        }
    }
    return merged;
}

} // namespace au
