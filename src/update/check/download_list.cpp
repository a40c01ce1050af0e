#include "update/check/download_list.h"

#include "update/check/local_listing.h"
#include "update/check/manifest.h"
#include "update/pipeline/download_plan.h"
#include "verify/release_check.h"
#include "verify/row_path.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <optional>

namespace au {

QList<DownloadRow> downloadRows(const QString& nowlogFolder, const verify::ReleaseCheck* release,
                                const SignedNames* names)
{
    QList<DownloadRow> rows;
    QStringList manifests;
    for (const LocalEntry& entry : listLocalFolder(nowlogFolder)) {
        if (!entry.isFolder) {
            manifests.append(entry.path);
        }
    }

    // The signed files already in the list, so that the duplicate test is a look-up and the build stays
    // linear in the number of sections. Rows are compared as the signed file they name, whatever the
    // separator of their captions: "scripts\3.sql" and "scripts/3.sql" are one file, fetched, installed
    // and run once. A caption is matched to the signed list by its exact path first, so that two signed
    // files whose names differ only in letter case are two rows; only a path the list does not hold is
    // compared without regard to case.
    QSet<QByteArray> captions;
    std::optional<SignedNames> built;
    if (names == nullptr) {
        names = &built.emplace(release != nullptr ? release->list().paths() : QList<QByteArray>());
    }
    for (const QString& path : manifests) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue; // a manifest that cannot be read adds nothing
        }
        for (const ManifestEntry& entry : readManifest(file.readAll())) {
            const QByteArray signedPath = verify::rowPathOf(entry.name, entry.type).path;
            const QByteArray key = names->match(signedPath).value_or(verify::pathKey(signedPath));
            if (captions.contains(key)) {
                continue; // the first manifest, and within it the first section, decides the row
            }
            if (!isListableEntry(entry)) {
                continue;
            }
            DownloadRow row;
            row.checked = true;
            row.caption = entry.name;
            row.kind = entry.type;
            row.size = entry.size;
            row.date = entry.date;
            captions.insert(key);
            rows.append(row);
        }
    }
    return rows;
}

} // namespace au
