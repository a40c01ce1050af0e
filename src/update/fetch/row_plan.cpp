#include "update/fetch/row_plan.h"

#include "common/ascii_case.h"
#include "common/integer_text.h"
#include "verify/release_check.h"

namespace au {

namespace {

// A script's caption is its folder "scripts/", its data version and the extension ".sql".
constexpr qsizetype kScriptFolderLength = 8;
constexpr qsizetype kScriptExtensionLength = 4;

// The caption without its first `head` and last `tail` bytes; empty when nothing is left between them.
QByteArray middle(const QByteArray& caption, qsizetype head, qsizetype tail)
{
    return caption.size() > head + tail ? caption.sliced(head, caption.size() - head - tail) : QByteArray();
}

} // namespace

RowKind rowKind(QByteArrayView kind)
{
    const QByteArray upper = asciiUpper(kind);
    if (upper == "BIN") {
        return RowKind::Bin;
    }
    if (upper == "SCRIPTS") {
        return RowKind::Scripts;
    }
    return RowKind::Other;
}

RowPlan planRow(const DownloadRow& row, QByteArrayView productDir)
{
    RowPlan plan;
    plan.kind = rowKind(row.kind);
    plan.fileName = row.caption;
    switch (plan.kind) {
    case RowKind::Bin:
        plan.fileName = middle(row.caption, kBinFolderLength, 0);
        plan.remotePath = productDir.toByteArray() + "bin/" + plan.fileName;
        break;
    case RowKind::Scripts:
        plan.scriptVersion = lenientInteger(middle(row.caption, kScriptFolderLength, kScriptExtensionLength));
        plan.remotePath = productDir.toByteArray() + plan.fileName;
        break;
    case RowKind::Other:
        plan.remotePath = productDir.toByteArray() + plan.fileName;
        break;
    }
    plan.signedPath = verify::ReleaseCheck::pathOfRow(row.caption, row.kind);
    return plan;
}

} // namespace au
