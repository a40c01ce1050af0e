/*
 * Runs one upload per request and reports on standard output, with failed uploads on standard
 * error. runUploads checks every request, then gathers the passwords, and only then goes from
 * server to server; report turns each outcome into a summary, preceded for a check by
 * tab-separated plan lines. The exit code is 1 when an upload failed, 100 when a check found
 * differences, and 0 otherwise.
 */
#include "common/error.h"
#include "common/gbk_text.h"
#include "publish_context.h"
#include "verify/release_statement.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>

#include <iostream>

namespace au::publish {

namespace {

void say(const QString& line)
{
    std::cout << line.toLocal8Bit().constData() << std::endl;
}

// Paths stay raw bytes throughout the plan and are decoded as GBK only for printing.
QString shown(QByteArrayView bytes)
{
    return decodeGbk(bytes);
}

// What a check prints: the plan line by line, and when the server's release expires.
void reportCheck(const UploadOutcome& outcome)
{
    const UploadPlan& plan = outcome.plan;
    for (const QByteArray& folder : plan.folders) {
        say(QStringLiteral("folder\t%1").arg(shown(folder)));
    }
    for (const QByteArray& path : plan.sends) {
        say(QStringLiteral("send\t%1").arg(shown(path)));
    }
    for (const QByteArray& path : plan.removals) {
        say(QStringLiteral("remove\t%1").arg(shown(path)));
    }
    for (const QByteArray& path : plan.kept) {
        say(QStringLiteral("keep\t%1").arg(shown(path)));
    }
    if (!outcome.serverStatement) {
        say(QStringLiteral("expires\tnone"));
        return;
    }
    const std::int64_t expiresAt = outcome.serverStatement->expiresAt;
    say(QStringLiteral("expires\t%1").arg(QString::fromLatin1(verify::expiryText(expiresAt))));
    const std::int64_t left = expiresAt - QDateTime::currentSecsSinceEpoch();
    // The days are rounded up: 1 second and 86400 seconds both give 1, 86401 gives 2. With exactly
    // 0 left the release counts as expired.
    if (left <= verify::kExpiryWarningSeconds) {
        say(QStringLiteral("warning\tthe release on this server %1; sites refuse it a day after its expiry. Run "
                           "autoupdate-publish renew")
                .arg(left > 0 ? QStringLiteral("expires in %1 day(s)").arg((left + 86399) / 86400)
                              : QStringLiteral("has expired")));
    }
}

void report(const UploadRequest& request, const UploadOutcome& outcome)
{
    const UploadPlan& plan = outcome.plan;
    if (request.checkOnly) {
        reportCheck(outcome);
    }
    // Kept files do not make a plan non-empty, so a server with extra files can still count as
    // holding the release.
    if (plan.empty()) {
        say(QStringLiteral("The server holds this release already; nothing was sent."));
    } else if (request.checkOnly) {
        say(QStringLiteral("%1 file(s) to send, %2 to remove.").arg(plan.sends.size()).arg(plan.removals.size()));
    } else {
        say(QStringLiteral("Published: %1 file(s), %2 bytes, sent; %3 file(s) removed.")
                .arg(plan.sends.size())
                .arg(outcome.bytesSent)
                .arg(plan.removals.size()));
    }
    // A check has already listed each kept file by name.
    if (!plan.kept.empty() && !request.checkOnly) {
        say(QStringLiteral("Kept %1 file(s) on the server that no release put there; --delete removes them, "
                           "--delete-file a file whose name starts with \".\".")
                .arg(plan.kept.size()));
    }
}

} // namespace

// requests must not be empty: the end reads its first element, whose checkOnly stands for the
// whole run. A throw from the checks or from reading a password reaches the caller before any
// upload has begun.
int runUploads(std::vector<UploadRequest> requests)
{
    // Nothing goes to any server before every one of them could take the release.
    for (UploadRequest& request : requests) {
        checkUploadable(request);
    }
    for (UploadRequest& request : requests) {
        if (!request.target.isFolder()) {
            request.password = readUploadPassword(request.passwordFile);
        }
    }
    // QCoreApplication keeps a reference to argc and needs argv for as long as it lives, so these
    // are declared before it and outlive it.
    int argc = 1;
    char name[] = "autoupdate-publish";
    char* argv[] = {name, nullptr};
    const QCoreApplication application(argc, argv);
    // The conversation's transcript is the client's log; here the steps printed tell what happened, and
    // a failure carries the server's reply.
    QLoggingCategory::setFilterRules(QStringLiteral("autoupdate.ftp.debug=false\nautoupdate.ftp.info=false"));
    bool failed = false;
    bool differs = false;
    for (const UploadRequest& request : requests) {
        if (requests.size() > 1) {
            say(QStringLiteral("server\t%1").arg(request.name));
        }
        // Caught per server, so that one failure does not keep the others from their upload.
        try {
            const UploadOutcome outcome = uploadRelease(request, say);
            report(request, outcome);
            differs = differs || !outcome.plan.empty();
        } catch (const std::exception& failure) {
            failed = true;
            std::cerr << "autoupdate-publish: "
                      << (requests.size() > 1 ? (request.name + QStringLiteral(": ")).toLocal8Bit().toStdString()
                                              : std::string())
                      << failure.what() << std::endl;
        }
    }
    // Tested first, so a check in which one server failed and another differs gives 1, not 100.
    if (failed) {
        return 1;
    }
    return requests.front().checkOnly && differs ? 100 : 0;
}

} // namespace au::publish
