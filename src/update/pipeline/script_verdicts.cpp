/*
 * Decides, for each update script of a release, whether the migration runs it, skips it or holds
 * it, and words the reason wherever the release has to wait. judgeScripts takes the facts in order
 * and gives back one judgement per script at the same index. It tests for a changed script first,
 * then for one that is not owed, and leaves the rest to judgeOwed, which goes by the outcome of
 * the recorded run. Nothing is written or run here: an outcome that must be put on record first
 * travels back in the judgement's settled field.
 */
#include "update/pipeline/script_verdicts.h"

#include "common/error.h"
#include "common/gbk_text.h"

namespace au {

namespace {

using db::ScriptOutcome;

// An invalid moment would format as an empty string and leave a gap in the sentence, so it is
// shown as "?".
QString timeOf(const QDateTime& moment)
{
    return moment.isValid() ? moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("?");
}

// Needs script.record to be set, since it is read without a test; judgeScripts checks that before
// calling. The texts show only the first 16 of the digest's hexadecimal digits, while the
// comparison there takes the whole digest.
Message changedReason(const ScriptFacts& script)
{
    const db::ScriptRecord& record = *script.record;
    return withCode(reason::kScriptChanged,
                    AU_TR("migrate", "The update script %1 of this release is not the one this database ran on %2 "
                                     "(SHA-256 %3 then, %4 now): the publisher changed a script after sites ran "
                                     "it. Nothing was installed; tell the publisher, who must restore the script "
                                     "and put the change into a new one.")
                        .arg(decodeGbk(script.name), timeOf(record.started),
                             QString::fromLatin1(record.digest.left(16)), QString::fromLatin1(script.digest.left(16))));
}

// Shares its reason code with heldReason but offers no repair by hand, because the record tells of
// a finished run and not of a broken one.
Message doneYetOwedReason(const db::ScriptRecord& record)
{
    const QString name = decodeGbk(record.script);
    return withCode(reason::kScriptHeld,
                    AU_TR("migrate", "The update script %1 is recorded as run to its end on %2 from %3, yet the "
                                     "database's data version in version_log is below it: it is not run a "
                                     "second time. Support: check version_log, then run \"autoupdate "
                                     "--resolve-script %1 done\" when it ran, or \"autoupdate --resolve-script %1 "
                                     "retry\" to run it again.")
                        .arg(name, timeOf(record.started), decodeGbk(record.host)));
}

// A script that ran to its end here. One that stopped half-way is held whatever the release holds now:
// support decides, and a retry runs the script as the release signs it then.
bool applied(ScriptOutcome outcome)
{
    return outcome == ScriptOutcome::Done || outcome == ScriptOutcome::ResolvedDone;
}

// Called only for an owed script whose digest passed the test in judgeScripts. The tick matters
// only where the script may run: a held or completed one gets the same verdict with or without it.
ScriptJudgement judgeOwed(const ScriptFacts& script)
{
    ScriptJudgement judgement;
    if (!script.record) {
        judgement.verdict = script.ticked ? ScriptVerdict::Run : ScriptVerdict::NotTicked;
        return judgement;
    }
    // A copy, because the lost session below puts its own detail into the record for the message,
    // and the caller's facts stay as they are.
    db::ScriptRecord record = *script.record;
    // There is no default: an outcome without a case would leave the switch and be run when
    // ticked, so a new one needs its own decision here.
    switch (record.outcome) {
    case ScriptOutcome::Running:
        // Its session ended before anything of its transaction committed, and the server took it all back.
        judgement.settled = ScriptOutcome::Failed;
        // The settled outcome is set even when the script is not ticked, so such a judgement
        // carries both Failed and the verdict NotTicked.
        judgement.verdict = script.ticked ? ScriptVerdict::Run : ScriptVerdict::NotTicked;
        return judgement;
    case ScriptOutcome::RunningInTransaction:
        judgement.settled = ScriptOutcome::Held;
        record.detail = QByteArrayLiteral("the database session was lost while it ran");
        judgement.verdict = ScriptVerdict::Held;
        judgement.reason = heldReason(record);
        return judgement;
    case ScriptOutcome::Held:
        judgement.verdict = ScriptVerdict::Held;
        judgement.reason = heldReason(record);
        return judgement;
    case ScriptOutcome::Done:
        judgement.verdict = ScriptVerdict::Held;
        judgement.reason = doneYetOwedReason(record);
        return judgement;
    // Unlike Done, this outcome is support's answer to a held script, so being still owed is
    // expected and does not hold it again.
    case ScriptOutcome::ResolvedDone:
        judgement.verdict = ScriptVerdict::Complete;
        return judgement;
    // Both outcomes are final as recorded, so nothing is settled and the script is treated like
    // one with no record.
    case ScriptOutcome::Failed:
    case ScriptOutcome::ResolvedRetry:
        break;
    }
    judgement.verdict = script.ticked ? ScriptVerdict::Run : ScriptVerdict::NotTicked;
    return judgement;
}

} // namespace

bool keepsReleaseWaiting(ScriptVerdict verdict)
{
    // A verdict not named here lets the release go on, so a new one that must stop it has to be
    // added.
    return verdict == ScriptVerdict::NotTicked || verdict == ScriptVerdict::Held || verdict == ScriptVerdict::Changed;
}

std::vector<ScriptJudgement> judgeScripts(const std::vector<ScriptFacts>& scripts)
{
    std::vector<ScriptJudgement> judgements;
    judgements.reserve(scripts.size());
    for (const ScriptFacts& script : scripts) {
        // Stands before the owed test, or a finished script that was altered later would pass as
        // NothingToDo. After a failed run or a resolved retry a different digest is accepted, as
        // applied is false for those.
        if (script.record && applied(script.record->outcome) && script.record->digest != script.digest) {
            judgements.push_back({ScriptVerdict::Changed, changedReason(script), std::nullopt});
        } else if (!script.owed) {
            judgements.push_back({});
        } else {
            judgements.push_back(judgeOwed(script));
        }
        // Every branch above adds exactly one judgement, so back() is this script's. The reason is
        // set here once for all the paths on which judgeOwed finds the tick missing.
        if (judgements.back().verdict == ScriptVerdict::NotTicked) {
            judgements.back().reason =
                withCode(reason::kScript, AU_TR("migrate", "The row of the update script %1 was not ticked, and the "
                                                           "release is not installed without it. Tick it and "
                                                           "download again.")
                                              .arg(decodeGbk(script.name)));
        }
    }
    return judgements;
}

Message heldReason(const db::ScriptRecord& record)
{
    const QString name = decodeGbk(record.script);
    // The count is moved on by one to name the statement where the run stopped: 4 gives "5", and 0
    // gives "1". Without a count it shows "?".
    const QString statement = record.statements ? QString::number(*record.statements + 1) : QStringLiteral("?");
    const QString text = record.lastStatement.isEmpty() ? QStringLiteral("?") : decodeGbk(record.lastStatement);
    return withCode(reason::kScriptHeld,
                    AU_TR("migrate", "The update script %1 stopped at its statement %2 (%3) after part of it had "
                                     "committed: %4. It is not run again by itself, and the release waits for "
                                     "it. Support: finish by hand what the script did not do, then run "
                                     "\"autoupdate --resolve-script %1 done\"; or undo what it did, then run "
                                     "\"autoupdate --resolve-script %1 retry\".")
                        .arg(name, statement, text, QString::fromUtf8(record.detail)));
}

} // namespace au
