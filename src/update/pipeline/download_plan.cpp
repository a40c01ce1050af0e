#include "update/pipeline/download_plan.h"

#include "common/ascii_case.h"
#include "update/check/manifest.h"
#include "verify/release_check.h"
#include "verify/row_path.h"

#include <QHash>

#include <algorithm>
#include <map>

namespace au {

SignedNames::SignedNames(const QList<QByteArray>& signedPaths)
{
    m_exact.reserve(signedPaths.size());
    m_folded.reserve(signedPaths.size());
    for (const QByteArray& path : signedPaths) {
        m_exact.insert(path);
        QByteArray key = verify::pathKey(path);
        const auto folded = m_folded.find(key);
        if (folded == m_folded.end()) {
            m_folded.insert(std::move(key), path);
        } else {
            folded->clear(); // no signed path is empty
        }
    }
}

std::optional<QByteArray> SignedNames::match(QByteArrayView path) const
{
    const QByteArray exact = path.toByteArray();
    if (m_exact.contains(exact)) {
        return exact;
    }
    const auto folded = m_folded.constFind(verify::pathKey(path));
    if (folded != m_folded.cend() && !folded->isEmpty()) {
        return *folded;
    }
    return std::nullopt;
}

namespace {

// A script is run by its extension, and only from a row of the scripts kind.
bool isScriptFile(QByteArrayView fileName)
{
    return asciiUpper(fileName.last(std::min<qsizetype>(3, fileName.size()))) == "SQL";
}

// The plan of a row, bound to the signed file it names: a server that changed a name's case is fetched
// by the signed name.
RowPlan boundPlan(const DownloadRow& row, QByteArrayView productDir, const SignedNames& names)
{
    RowPlan plan = planRow(row, productDir);
    const std::optional<QByteArray> signedPath = names.match(plan.signedPath);
    if (signedPath && *signedPath != plan.signedPath) {
        plan.signedPath = *signedPath;
        plan.remotePath = productDir.toByteArray() + *signedPath;
    }
    return plan;
}

} // namespace

std::optional<CollidingPaths> collidingPaths(const QList<ManifestEntry>& entries, const SignedNames& names)
{
    // The installed file of each row, as the local path rules compare it, and the signed file it takes.
    // A row whose file the list does not sign installs nothing (its download fails), so it takes no file.
    QHash<QByteArray, QByteArray> signedOf;
    signedOf.reserve(entries.size());
    for (const ManifestEntry& entry : entries) {
        if (!isListableEntry(entry)) {
            continue;
        }
        const RowPlan plan = planRow(DownloadRow{true, entry.name, entry.type, {}, {}, {}, {}}, {});
        const std::optional<QByteArray> signedPath = names.match(plan.signedPath);
        if (!signedPath) {
            continue;
        }
        // A program file lands at the top of the installation: its signed path without "bin/".
        const QByteArrayView installed = plan.kind == RowKind::Bin
                                             ? QByteArrayView(*signedPath).sliced(kBinFolderLength)
                                             : QByteArrayView(*signedPath);
        QByteArray key = verify::pathKey(installed);
        const auto found = signedOf.constFind(key);
        if (found == signedOf.cend()) {
            signedOf.insert(std::move(key), *signedPath);
        } else if (*found != *signedPath) {
            return CollidingPaths{*found, *signedPath};
        }
    }
    return std::nullopt;
}

DownloadPlan planDownload(const QList<DownloadRow>& rows, QByteArrayView productDir, const SignedNames& names,
                          std::optional<std::int32_t> installedDataVersion)
{
    DownloadPlan result;
    // The first ticked row that names a signed file decides its kind; one file is fetched, installed and
    // run once however many rows name it.
    std::map<QByteArray, RowKind> named;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const RowPlan plan = boundPlan(rows[i], productDir, names);
        const bool above = !installedDataVersion || *installedDataVersion < plan.scriptVersion;
        const bool script = plan.kind == RowKind::Scripts && isScriptFile(plan.fileName);
        const bool owed = script && above;
        if (script && !above) {
            result.earlierScripts.push_back({i, plan, rows[i].checked});
        }
        if (!rows[i].checked) {
            if (owed) {
                result.scripts.push_back({i, plan, false});
            }
            continue;
        }
        const auto [earlier, first] = named.emplace(plan.signedPath, plan.kind);
        if (!first && earlier->second != plan.kind) {
            result.refused.emplace_back(
                i, withCode(reason::kSigList, AU_TR("download", "Another row names the same file as another kind; "
                                                                "a file is never both a script and something else. "
                                                                "Tell the publisher.")));
        } else if (!first || (plan.kind == RowKind::Scripts && !above)) {
            result.needNothing.push_back(i);
        } else {
            result.fetches.push_back({i, plan, owed});
            if (owed) {
                result.scripts.push_back({i, plan, true});
            }
        }
    }
    std::stable_sort(result.scripts.begin(), result.scripts.end(), [](const OwedScript& a, const OwedScript& b) {
        return a.plan.scriptVersion < b.plan.scriptVersion;
    });
    return result;
}

} // namespace au
