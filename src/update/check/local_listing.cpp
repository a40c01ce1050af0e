/*
 * Lists one folder in a fixed display order. The path is resolved first, hidden names are dropped
 * while the entries are collected, and the result is sorted once at the end, where naturalLess
 * decides between two folders or two files.
 */
#include "update/check/local_listing.h"

#include "settings/local_path.h"

#include <QDir>

#include <algorithm>

namespace au {

bool naturalLess(const QString& a, const QString& b)
{
    // The names have an index each because runs of equal value can differ in length: in "a08b" and
    // "a8b" the b is at 3 and at 2.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a[ei].isDigit()) {
                ++ei;
            }
            while (ej < b.size() && b[ej].isDigit()) {
                ++ej;
            }
            // Compare the values without converting, so that any number of digits works: strip leading
            // zeros, then the longer run is the larger number, then digit by digit.
            qsizetype zi = i;
            qsizetype zj = j;
            // Stops before the last digit of the run, so "000" keeps one zero and equals "0"
            // instead of becoming an empty number.
            while (zi + 1 < ei && a[zi] == QLatin1Char('0')) {
                ++zi;
            }
            while (zj + 1 < ej && b[zj] == QLatin1Char('0')) {
                ++zj;
            }
            if (ei - zi != ej - zj) {
                return ei - zi < ej - zj;
            }
            for (qsizetype k = 0; k < ei - zi; ++k) {
                if (a[zi + k] != b[zj + k]) {
                    return a[zi + k] < b[zj + k];
                }
            }
            i = ei;
            j = ej;
            continue;
        }
        const QChar x = a[i].toCaseFolded();
        const QChar y = b[j].toCaseFolded();
        if (x != y) {
            return x < y;
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with less left comes first: "log" before
    // "log2".
    if ((a.size() - i) != (b.size() - j)) {
        return (a.size() - i) < (b.size() - j);
    }
    return a < b; // same under these rules ("08" and "8", "A" and "a"): still a total order
}

QList<LocalEntry> listLocalFolder(const QString& folder)
{
    const QString resolved = resolveLocalPath(folder);
    QDir dir(resolved);
    if (!dir.exists()) {
        return {};
    }
    QList<LocalEntry> entries;
    const QFileInfoList infos =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Unsorted);
    entries.reserve(infos.size());
    for (const QFileInfo& info : infos) {
        if (info.fileName().startsWith(QLatin1Char('.'))) {
            continue;
        }
        // A link to a folder counts as no folder, so it sorts among the files.
        entries.append(LocalEntry{info.filePath(), info.fileName(), info.isDir() && !info.isSymLink()});
    }
    std::sort(entries.begin(), entries.end(), [](const LocalEntry& x, const LocalEntry& y) {
        if (x.isFolder != y.isFolder) {
            return x.isFolder;
        }
        return naturalLess(x.name, y.name);
    });
    return entries;
}

} // namespace au
