#include "update/pipeline/fetch_phase.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "install/installation_files.h"
#include "net/file_source.h"
#include "update/installation.h"
#include "update/pipeline/download_observer.h"
#include "update/pipeline/download_plan.h"
#include "update/pipeline/staging.h"
#include "update/update_log.h"

#include <QFile>
#include <QScopeGuard>

namespace au {

namespace {

// Why a row failed, naming what failed. The source reports a refusal by the server's reply and a lost
// connection by what happened to it; the row adds the file it was fetching.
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

} // namespace

FetchPhase::FetchPhase(const FileFetch& fetch, const StagingFolder& staging, net::FileSource& source, RowReport& rows,
                       const QList<DownloadRow>& listed)
    : m_fetch(fetch)
    , m_staging(staging)
    , m_source(source)
    , m_rows(rows)
    , m_listed(listed)
{
}

bool FetchPhase::run(const std::vector<PlannedRow>& fetches)
{
    // Several files go through the sessions also with ftp_sessions=1: a connection lost during a file
    // is then replaced once and the file fetched on the fresh one.
    if (fetches.size() > 1) {
        return fetchRowsInSessions(fetches);
    }
    bool fetched = true;
    for (const PlannedRow& planned : fetches) {
        fetched = fetchRow(planned) && fetched;
    }
    return fetched;
}

QString FetchPhase::captionOf(const PlannedRow& planned) const
{
    return decodeGbk(m_listed[planned.row].caption);
}

bool FetchPhase::fetchRow(const PlannedRow& planned)
{
    m_rows.set(planned.row, RowState::Downloading);
    RowFetch fetch;
    fetch.localPath = m_fetch.stagingPathOf(planned.plan);
    std::exception_ptr failure;
    try {
        prepareRow(planned.plan, fetch);
        // The row's progress is measured against the file's signed size, the only size of it that the
        // client trusts, so the server is not asked for one: a round trip less for every file.
        m_fetch.fetchRowFile(m_source, planned.plan, planned.script, fetch);
    } catch (...) {
        failure = std::current_exception();
    }
    return finishRow(planned, fetch, failure);
}

bool FetchPhase::fetchRowsInSessions(const std::vector<PlannedRow>& rows)
{
    // The staging folder is made ready for every row before the first transfer, on this thread, which
    // alone uses the resolvers; the sessions then only run the const fetch chain on the files they were
    // given, each on its own connection.
    std::vector<RowFetch> fetches;
    std::vector<std::exception_ptr> unprepared(rows.size());
    std::vector<net::FileSource::Job> jobs;
    std::int64_t expectedBytes = 0;
    fetches.reserve(rows.size());
    const FileFetch& chain = m_fetch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        fetches.emplace_back().localPath = chain.stagingPathOf(rows[i].plan);
        try {
            prepareRow(rows[i].plan, fetches[i]);
        } catch (...) {
            unprepared[i] = std::current_exception();
        }
        expectedBytes += chain.signedSizeOf(rows[i].plan);
        jobs.emplace_back([&chain, &rows, &fetches, &unprepared, i](net::FileSource& session) {
            if (unprepared[i]) {
                std::rethrow_exception(unprepared[i]);
            }
            chain.fetchRowFile(session, rows[i].plan, rows[i].script, fetches[i]);
        });
    }
    bool whole = true;
    // The current-file bar and the speed count every session's bytes, as if all were one transfer.
    net::WorkObserver& work = m_rows.observer();
    work.workBegin(expectedBytes);
    const auto end = qScopeGuard([&work] { work.workEnd(); });
    const int used =
        m_source.runJobs(jobs, {.started = [&](std::size_t i) { m_rows.set(rows[i].row, RowState::Downloading); },
                                .finished =
                                    [&](std::size_t i, const std::exception_ptr& failure) {
                                        whole = finishRow(rows[i], fetches[i], failure) && whole;
                                        return true;
                                    },
                                .progress = [&work](std::int64_t bytes) { work.work(bytes); }});
    qCInfo(lcUpdate) << "fetched" << rows.size() << "file(s) over" << used << "connection(s)";
    return whole;
}

void FetchPhase::prepareRow(const RowPlan& plan, RowFetch& fetch)
{
    fetch.target = m_stagingPaths.resolve(fetch.localPath);
    fetch.installed = m_installedPaths.resolve(m_fetch.installedPathOf(plan));
}

bool FetchPhase::finishRow(const PlannedRow& planned, const RowFetch& fetch, std::exception_ptr failure)
{
    const RowPlan& plan = planned.plan;
    if (!fetch.target.isEmpty()) {
        m_stagingPaths.noteChanged(fetch.target);
    }
    if (!failure && fetch.stageInstalled) {
        try {
            stageInstalledCopy(plan, fetch.localPath);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        Message reason;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& thrown) {
            reason = rowFailureReason(plan, thrown);
        }
        m_rows.set(planned.row, RowState::Failed, reason);
        qCWarning(lcUpdate).noquote() << "row" << captionOf(planned) << "failed:" << reason.english();
        try {
            // No file that failed here stays staged.
            m_staging.removeStaged(fetch.localPath, m_stagingPaths, m_stagingFolders);
        } catch (const std::exception&) {
            // a link on the way, which the row's reason names already; nothing behind it is touched
        }
        return false;
    }
    if (fetch.inPlace) {
        m_rowsInPlace.insert(planned.row);
    }
    if (!planned.script) {
        m_rows.set(planned.row, RowState::Done);
        qCInfo(lcUpdate).noquote() << "row" << captionOf(planned) << "done";
    }
    return true;
}

void FetchPhase::stageInstalledCopy(const RowPlan& plan, const QString& localPath)
{
    const QByteArray content = m_fetch.verifiedInstalledCopy(plan);
    const QString target = m_stagingPaths.resolve(localPath);
    const auto noteChanged = qScopeGuard([&] { m_stagingPaths.noteChanged(target); });
    // The old file goes first, so that a link of that name is removed rather than written through; the
    // file is the installation owner's.
    writeInstallationFile(m_fetch.installation().folder(), target, content);
}

} // namespace au
