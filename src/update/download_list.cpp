#include "common/ascii_case.h"
#include "common/safe_name.h"
#include "settings/ini_format.h"
#include "update/local_listing.h"
#include "update/ui_texts.h"
#include "update/updater.h"

#include <QFile>
#include <QSet>

#include <algorithm>

namespace au {

bool Updater::IsInDownloadList(QByteArrayView name) const
{
    const QList<DownloadRow>& rows = m_form.listView1();
    return std::any_of(rows.begin(), rows.end(), [name](const DownloadRow& row) { return row.caption == name; });
}

void Updater::Button4Click()
{
    m_form.setStatusText(texts::checking());
    m_form.setButton1Enabled(false);
    m_form.setStatusText(texts::analysing());
    m_form.clearRows();

    QStringList manifests;
    for (const LocalEntry& entry : listLocalFolder(m_form.AppDir + QStringLiteral("Update/nowlog"))) {
        if (!entry.isFolder) {
            manifests.append(entry.path);
        }
    }

    // The captions already in the list, so that the duplicate test is a look-up and the build stays
    // linear in the number of sections; it answers exactly as IsInDownloadList does.
    QSet<QByteArray> captions;
    for (const QString& path : manifests) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue; // a manifest that cannot be read adds nothing
        }
        // Each manifest is parsed once: it is read-only here and nobody else writes it meanwhile.
        const QByteArray content = file.readAll();
        const IniDocument manifest = IniDocument::parse(content);
        for (const QByteArray& section : iniSectionNames(content)) {
            const QByteArray name = manifest.value(section, "Name").value_or(QByteArray());
            if (captions.contains(name)) {
                continue; // the first manifest, and within it the first section, decides the row
            }
            const QByteArray kind = manifest.value(section, "type").value_or(QByteArray());
            if (!isSafeRelativeName(name)) {
                continue;
            }
            if (asciiUpper(kind) == "BIN" && !isSafeRelativeName(name.size() > 4 ? name.sliced(4) : QByteArray())) {
                continue;
            }
            DownloadRow row;
            row.checked = true;
            row.caption = name;
            row.kind = kind;
            row.size = manifest.value(section, "Size").value_or(QByteArray());
            row.date = manifest.value(section, "Date").value_or(QByteArray());
            row.status = texts::rowNotDownloaded();
            captions.insert(name);
            m_form.appendRow(row);
        }
    }
}

} // namespace au
