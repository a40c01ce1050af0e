#include "update/check/manifests_fetch.h"

#include "common/ascii_case.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "install/installation_files.h"
#include "net/file_source.h"
#include "settings/local_path.h"
#include "update/check/signed_release.h"
#include "update/installation.h"
#include "verify/release_check.h"
#include "verify/row_path.h"

#include <QDir>
#include <QScopeGuard>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <vector>

namespace au {

namespace {

// A manifest of the signed list: "log/" and a name that is a version number (decimal digits, leading
// zeros allowed) and the extension ".ini" in any letter case. Its version; nothing for any other path.
std::optional<std::int32_t> manifestVersion(QByteArrayView signedPath)
{
    constexpr QByteArrayView kFolder = "log/";
    constexpr qsizetype kExtensionLength = 4;
    if (!signedPath.startsWith(kFolder)) {
        return std::nullopt;
    }
    const QByteArrayView name = signedPath.sliced(kFolder.size());
    if (name.size() <= kExtensionLength || asciiUpper(name.last(kExtensionLength)) != ".INI") {
        return std::nullopt;
    }
    const QByteArrayView digits = name.chopped(kExtensionLength);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    QByteArrayView significant = digits;
    while (significant.size() > 1 && significant.front() == '0') {
        significant = significant.sliced(1);
    }
    if (significant.size() > 10 || significant.toLongLong() > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(significant.toLongLong());
}

// Every signed file of the manifest folder is a manifest: one the client cannot read as one would
// otherwise be passed over, and the site told it is up to date while the release holds more.
void refuseUnreadableManifest(const QByteArray& signedPath)
{
    if (verify::pathKey(signedPath).startsWith("log/")) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("check", "The signed release holds %1 in its manifest folder, but a manifest must "
                                           "be named log/<version>.ini, with the version in decimal digits; this "
                                           "one cannot be read. Nothing was changed; tell the publisher.")
                                .arg(decodeGbk(signedPath)));
    }
}

QByteArray fetchManifest(net::FileSource& source, const verify::ReleaseCheck& release, const QByteArray& productDir,
                         const QByteArray& signedPath)
{
    try {
        return fetchSigned(source, release, signedPath, productDir + signedPath);
    } catch (const FtpReplyFailure& failure) {
        throw VerifyFailure(reason::kSigChanged,
                            AU_TR("check", "The signed release names the manifest %1, but the server does not "
                                           "serve it (%2): the release is incomplete on the server. Nothing "
                                           "was changed; tell the publisher.")
                                .arg(decodeGbk(signedPath))
                                .arg(failure.message()));
    }
}

// The manifests over the source's sessions. The first manifest that cannot be had refuses the release, so
// no further one is fetched; of those that failed meanwhile, the first in the list's order is the one
// reported, as one session would.
void fetchInSessions(net::FileSource& source, net::WorkObserver& work, const verify::ReleaseCheck& release,
                     const QByteArray& productDir, const QList<QByteArray>& wanted, std::vector<QByteArray>& contents)
{
    std::vector<net::FileSource::Job> jobs;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const auto slot = static_cast<std::size_t>(i);
        jobs.emplace_back([&release, &productDir, &wanted, &contents, i, slot](net::FileSource& session) {
            contents[slot] = fetchManifest(session, release, productDir, wanted[i]);
        });
    }
    std::vector<std::exception_ptr> failures(jobs.size());
    work.workBegin(0);
    const auto end = qScopeGuard([&work] { work.workEnd(); });
    static_cast<void>(source.runJobs(jobs, {.started = {},
                                            .finished =
                                                [&failures](std::size_t job, const std::exception_ptr& failure) {
                                                    failures[job] = failure;
                                                    return !failure;
                                                },
                                            .progress = [&work](std::int64_t bytes) { work.work(bytes); }}));
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

} // namespace

QList<SignedManifest> fetchManifests(net::FileSource& source, net::WorkObserver& work,
                                     const verify::ReleaseCheck& release, const QByteArray& productDir,
                                     std::optional<std::int32_t> installedSoftware)
{
    QList<QByteArray> wanted;
    std::map<QByteArray, QByteArray> staged; // each manifest's name as the staging folder compares it
    for (const QByteArray& signedPath : release.list().paths()) {
        const std::optional<std::int32_t> version = manifestVersion(signedPath);
        if (!version) {
            refuseUnreadableManifest(signedPath);
            continue;
        }
        // Two manifests whose names differ only in letter case would be one file in the staging folder.
        const auto [earlier, first] = staged.try_emplace(verify::pathKey(signedPath), signedPath);
        if (!first) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("check", "The signed release holds the manifests %1 and %2, whose names differ "
                                               "only in letter case: they would be one file here. Nothing was "
                                               "changed; tell the publisher.")
                                    .arg(decodeGbk(earlier->second), decodeGbk(signedPath)));
        }
        if (!installedSoftware || *version > *installedSoftware) {
            wanted.append(signedPath);
        }
    }
    std::vector<QByteArray> contents(static_cast<std::size_t>(wanted.size()));
    if (source.sessions() > 1 && wanted.size() > 1) {
        fetchInSessions(source, work, release, productDir, wanted, contents);
    } else {
        for (qsizetype i = 0; i < wanted.size(); ++i) {
            contents[static_cast<std::size_t>(i)] = fetchManifest(source, release, productDir, wanted[i]);
        }
    }
    QList<SignedManifest> manifests;
    manifests.reserve(wanted.size());
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        manifests.append({decodeGbk(wanted[i].sliced(4)), std::move(contents[static_cast<std::size_t>(i)])});
    }
    return manifests;
}

QSet<QString> stageManifests(const Installation& installation, const QList<SignedManifest>& manifests)
{
    QSet<QString> written;
    // Through the installation's handle: a link in place of nowlog is refused, never emptied.
    const QString nowlog = installation.path(QStringLiteral("Update/nowlog"));
    if (localFolderExists(nowlog)) {
        expectInstallationFolder(installation.folder(), nowlog);
        removeInstallationFiles(installation.folder(), nowlog); // a file that stays is passed over silently
    }
    // Nothing else writes the staging folders during the check, so each is read once, not once per
    // manifest. A link where a manifest goes is removed, never written through.
    LocalPathResolver staging;
    InstallationFileWriter writer(installation.folder());
    for (const SignedManifest& manifest : manifests) {
        for (const QString& folder : {QStringLiteral("Update/nowlog/"), QStringLiteral("Update/log/")}) {
            const QString target = staging.resolve(installation.appDir() + folder + manifest.name);
            const auto noteCreated = qScopeGuard([&] { staging.noteChanged(target); });
            writer.write(target, manifest.content);
            written.insert(QDir::cleanPath(target));
        }
    }
    return written;
}

} // namespace au
