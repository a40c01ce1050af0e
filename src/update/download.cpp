#include "common/ascii_case.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "db/database_link.h"
#include "delta/patch_choice.h"
#include "install/install_step.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/download_plan.h"
#include "update/patch_fetch.h"
#include "update/ui_texts.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"
#include "verify/row_path.h"
#include "verify/sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <optional>

namespace au {

namespace {

// Why a row failed, naming what failed. The FTP layer reports a refusal by the server's reply and a
// lost connection by what happened to it; the row adds the file it was fetching.
Message rowFailureReason(const RowPlan& plan, const std::exception& failure)
{
    const auto* ours = dynamic_cast<const Failure*>(&failure);
    const Message text = ours != nullptr ? ours->message() : Message::plain(QString::fromUtf8(failure.what()));
    const ReasonCode code = ours != nullptr && !ours->reasonCode().isEmpty() ? ours->reasonCode() : reason::kInternal;
    if (dynamic_cast<const FtpReplyFailure*>(&failure) != nullptr) {
        return withCode(reason::kFtpFetch, AU_TR("download", "The FTP server refused %1: %2. Check for updates "
                                                             "again; if it stays so, tell the publisher.")
                                               .arg(decodeGbk(plan.remotePath))
                                               .arg(text));
    }
    if (dynamic_cast<const NetFailure*>(&failure) != nullptr) {
        return withCode(ours->reasonCode().isEmpty() ? reason::kFtpFetch : code,
                        AU_TR("download", "Fetching %1 failed: %2").arg(decodeGbk(plan.remotePath)).arg(text));
    }
    return withCode(code, text);
}

// Files arrive under this suffix and take their real name only once they verified.
const QString kPartSuffix = QStringLiteral(".autoupdate-part");

// Removes every file and link below the staging folder that this run did not put there, so that only
// files this download verifies can be installed. The folders stay; links are removed, never followed.
void removeLeftovers(const QString& staging, const QSet<QString>& keep)
{
    QDirIterator it(staging, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList doomed;
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString path = QDir::cleanPath(entry.filePath());
        if (entry.isSymLink() || (!entry.isDir() && !keep.contains(path))) {
            doomed.append(path);
        }
    }
    for (const QString& path : doomed) {
        QFile::remove(path);
    }
}

} // namespace

std::vector<std::optional<std::uint64_t>> Updater::patchSizesOfRows()
{
    std::vector<std::optional<std::uint64_t>> sizes;
    if (!m_release || m_release->patches().isEmpty()) {
        return sizes;
    }
    for (const DownloadRow& row : m_form.downloadRows()) {
        const RowPlan plan = planRow(row, m_form.productDir);
        std::optional<std::uint64_t> size;
        if (const auto offer = patchOfferFor(*m_release, plan, installedPathOf(plan))) {
            size = offer->size;
        }
        sizes.push_back(size);
    }
    return sizes;
}

QString Updater::installedPathOf(const RowPlan& plan) const
{
    return m_form.appDir + decodeGbk(plan.fileName);
}

void Updater::fetchVerified(const RowPlan& plan, const QString& localPath, const verify::ReleaseCheck& release,
                            LocalPathResolver& staging)
{
    // Nothing is fetched that the signed list does not name, and never more bytes than its signed size.
    const std::optional<std::int64_t> signedSize = release.signedSize(plan.signedPath);
    if (!signedSize) {
        throw VerifyFailure(reason::kSigDigest,
                            AU_TR("download", "%1 is not in the signed digest list").arg(decodeGbk(plan.signedPath)));
    }
    // The bytes are hashed as they arrive, so the check costs no second read of the file. They arrive
    // under a temporary name, which a failed check deletes: the real name only ever holds verified bytes.
    verify::Sha256 digest;
    const QString target = staging.resolve(localPath);
    const QString part = target + kPartSuffix;
    const auto noteChanged = qScopeGuard([&] { staging.noteChanged(target); });
    auto removePart = qScopeGuard([&part] { QFile::remove(part); });
    // A patch for the installed file, when the release has one, saves most of the transfer; it is checked
    // against the whole file's signed digest on the way. When it fails in any way, the whole file is
    // fetched as if there had been none.
    const bool patched =
        fetchThroughPatch(*m_ftp, m_form.expectedSize, m_form.productDir, release, plan, installedPathOf(plan), part);
    if (!patched) {
        m_ftp->get(
            plan.remotePath, part, true, false, [&digest](QByteArrayView block) { digest.update(block); }, *signedSize);
        release.expect(plan.signedPath, digest.finish());
    }
    if (QFileInfo(part).size() != *signedSize) {
        throw VerifyFailure(reason::kSigSize,
                            AU_TR("download", "%1 does not have its signed size").arg(decodeGbk(plan.signedPath)));
    }
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        throw Failure(reason::kDisk, AU_TR("download", "Cannot name the verified file %1").arg(target));
    }
    removePart.dismiss();
}

void Updater::refuseDownload(const Message& reason)
{
    // Nothing was fetched, run, recorded or installed; every ticked row says so.
    m_lastDownloadFailure = reason.shown();
    qCWarning(lcUpdate).noquote() << "the download was refused:" << reason.english();
    for (qsizetype i = 0; i < m_form.downloadRows().size(); ++i) {
        if (m_form.downloadRows()[i].checked) {
            m_form.setRowStatus(i, texts::rowFailed(), reason.shown());
        }
    }
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_form.setCheckButtonEnabled(true);
}

void Updater::advanceOverallProgress()
{
    m_form.setOverallProgress({m_form.overallProgress().maximum, m_form.overallProgress().position + 1});
    processEvents();
}

bool Updater::download()
{
    std::optional<DownloadRun> run = planPhase();
    if (!run) {
        return false;
    }
    // A release goes in whole or not at all, and its migrations never run ahead of it: after a file
    // that cannot be had, nothing is migrated, installed or recorded.
    if (!fetchPhase(*run)) {
        abandonDownload(*run);
        return false;
    }
    migratePhase(*run);
    const bool installed = installPhase(*run);
    recordPhase(*run, installed);
    return installed;
}

std::optional<DownloadRun> Updater::planPhase()
{
    // Without the install step nothing fetched could be installed; say so before anything changes.
    if (m_installStep == nullptr) {
        throw Failure(reason::kInternal, AU_TR("download", "The install step is missing."));
    }
    m_lastDownloadFailure.clear();
    m_scriptsNotRun.clear();
    DownloadRun run;
    GetLocalIP(run.hostAddress);
    m_form.setStatusText(texts::downloading());
    m_form.setCheckButtonEnabled(false);
    m_form.setDownloadButtonEnabled(false);
    const qsizetype rowCount = m_form.downloadRows().size();
    m_form.setOverallProgress({rowCount, m_form.overallProgress().position});

    // Only the release that the check verified is downloaded: without one, nothing is fetched at all.
    if (!m_release) {
        refuseDownload(withCode(reason::kSigMissing,
                                AU_TR("download", "No verified release to download; check for updates first.")));
        return std::nullopt;
    }
    removeLeftovers(m_form.appDir + QStringLiteral("Update"), m_stagedByCheck);
    run.plan = planDownload(m_form.downloadRows(), m_form.productDir, SignedNames(m_release->list().paths()),
                            m_versions.installedData);
    for (qsizetype i = 0; i < rowCount; ++i) {
        if (!m_form.downloadRows()[i].checked) {
            advanceOverallProgress();
        }
    }
    for (const qsizetype row : run.plan.needNothing) {
        m_form.setRowStatus(row, texts::rowDone());
        advanceOverallProgress();
    }
    for (const auto& [row, reason] : run.plan.refused) {
        m_form.setRowStatus(row, texts::rowFailed(), reason.shown());
        qCWarning(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[row].caption)
                                      << "refused:" << reason.english();
    }
    return run;
}

bool Updater::fetchPhase(const DownloadRun& run)
{
    // The staging folders change only through this phase, so each is read once for the whole download.
    LocalPathResolver staging;
    bool whole = run.plan.refused.empty();
    for (const PlannedRow& planned : run.plan.fetches) {
        whole = fetchRow(planned, staging) && whole;
    }
    return whole;
}

QString Updater::stagingPathOf(const RowPlan& plan) const
{
    return m_form.appDir + QStringLiteral("Update/") + decodeGbk(plan.fileName);
}

bool Updater::fetchRow(const PlannedRow& planned, LocalPathResolver& staging)
{
    const RowPlan& plan = planned.plan;
    m_form.setRowStatus(planned.row, texts::rowDownloading());
    const QString localPath = stagingPathOf(plan);
    try {
        // A stale file of an earlier attempt goes first, so that only this download's bytes can ever be
        // installed or run.
        if (staging.fileExists(localPath)) {
            staging.deleteFile(localPath);
        }
        // The row's progress is measured against the file's signed size, the only size of it that the
        // client trusts, so the server is not asked for one: a round trip less for every file.
        m_form.expectedSize = m_release->signedSize(plan.signedPath).value_or(0);
        // A file already installed as signed (a repeated or resumed update) is not fetched again; a
        // script among them is staged from the installed copy, verified once more, to be run.
        if (!installedCopyIsSigned(plan)) {
            fetchVerified(plan, localPath, *m_release, staging);
        } else if (planned.script) {
            stageInstalledCopy(plan, localPath, staging);
        }
    } catch (const std::exception& failure) {
        const Message reason = rowFailureReason(plan, failure);
        m_form.setRowStatus(planned.row, texts::rowFailed(), reason.shown());
        qCWarning(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[planned.row].caption)
                                      << "failed:" << reason.english();
        if (staging.fileExists(localPath)) {
            staging.deleteFile(localPath); // no file that failed here stays in the staging folder
        }
        return false;
    }
    if (!planned.script) {
        m_form.setRowStatus(planned.row, texts::rowDone());
        qCInfo(lcUpdate).noquote() << "row" << decodeGbk(m_form.downloadRows()[planned.row].caption) << "done";
        advanceOverallProgress();
    }
    return true;
}

bool Updater::installedCopyIsSigned(const RowPlan& plan) const
{
    const std::optional<std::int64_t> size = m_release->signedSize(plan.signedPath);
    const std::optional<verify::Digest> listed = m_release->list().find(plan.signedPath);
    const QFileInfo installed(resolveLocalPath(installedPathOf(plan)));
    if (!size || !listed || installed.isSymLink() || !installed.isFile() || installed.size() != *size) {
        return false;
    }
    return delta::installedDigest(installed.filePath()) == listed;
}

void Updater::stageInstalledCopy(const RowPlan& plan, const QString& localPath, LocalPathResolver& staging)
{
    QFile installed(resolveLocalPath(installedPathOf(plan)));
    if (!installed.open(QIODevice::ReadOnly)) {
        throw Failure(reason::kDisk,
                      AU_TR("download", "Cannot read %1: %2").arg(installed.fileName(), installed.errorString()));
    }
    const QByteArray content = installed.read(m_release->signedSize(plan.signedPath).value_or(0) + 1);
    m_release->expectContent(plan.signedPath, content);
    const QString target = staging.resolve(localPath);
    const auto noteChanged = qScopeGuard([&] { staging.noteChanged(target); });
    writeVerifiedFile(target, content);
}

void Updater::abandonDownload(const DownloadRun& run)
{
    for (const OwedScript& script : run.plan.scripts) {
        if (script.ticked) {
            m_form.setRowStatus(
                script.row, texts::rowFailed(),
                withCode(reason::kFtpFetch, AU_TR("download", "A file of this release could not be had, so the release "
                                                              "is not installed and its update scripts are not run; "
                                                              "check for updates again."))
                    .shown());
        }
    }
    // Nothing of the release is installed: the files fetched for it leave the staging folder, and the
    // window stays open with every row's reason, so that the user can check again.
    removeLeftovers(m_form.appDir + QStringLiteral("Update"), {});
    qCWarning(lcUpdate) << "a file of the release could not be had: nothing of this release is installed";
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_form.setCheckButtonEnabled(true);
}

bool Updater::installPhase(const DownloadRun& run)
{
    m_form.setOverallProgress({m_form.downloadRows().size(), 0});
    m_form.setStatusText(texts::ready());
    m_scriptsNotRun = run.scriptsNotRun;
    // Before the product starts, the user learns what the update left undone and that the next check
    // offers it again; the files go in all the same.
    if (!run.scriptsNotRun.isEmpty()) {
        tellScriptsNotRun(run);
    }
    return m_installStep->InstallUpdate(run.scriptsNotRun.isEmpty());
}

void Updater::tellScriptsNotRun(const DownloadRun& run)
{
    QString text = texts::scriptsNotRun() + QStringLiteral("\n");
    for (const ScriptNotRun& script : run.scriptsNotRun) {
        text += QStringLiteral("\n%1: %2").arg(decodeGbk(script.name), script.reason.shown());
        qCWarning(lcUpdate).noquote() << "update script" << decodeGbk(script.name)
                                      << "not run:" << script.reason.english();
    }
    text += QStringLiteral("\n\n") +
            AU_TR("download", "The files of the release are installed, but the versions are not recorded: the next "
                              "check offers this update again, fetches nothing that is already in place and runs "
                              "only these scripts.")
                .shown();
    m_form.setStatusText(texts::scriptsNotRun());
    if (m_options.prompts != nullptr) {
        m_options.prompts->message(text);
    }
}

void Updater::recordPhase(const DownloadRun& run, bool installed)
{
    // The versions went in with the files; the one row of the update follows, unless a script of this
    // download already wrote the row of the offered data version.
    if (!installed || !m_versions.offeredData) {
        return;
    }
    if (run.dataVersionReached && *run.dataVersionReached >= *m_versions.offeredData) {
        return;
    }
    m_database->RecordUpdateHistory(run.hostAddress, QString::number(*m_versions.offeredData), {});
}

} // namespace au
