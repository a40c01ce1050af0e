#include "common/error.h"
#include "common/gbk_text.h"
#include "common/integer_text.h"
#include "common/safe_name.h"
#include "net/ftp_client.h"
#include "settings/local_path.h"
#include "update/local_listing.h"
#include "update/ui_texts.h"
#include "update/updater.h"

#include <QLocale>
#include <QScopeGuard>

#include <algorithm>

namespace au {

namespace {

RemoteRow remoteRow(const net::ListEntry& entry)
{
    RemoteRow row;
    row.name = entry.name;
    row.size = QString::number(entry.size);
    row.date = QLocale().toString(entry.modified.date(), QLocale::ShortFormat);
    switch (entry.kind) {
    case net::EntryKind::Folder:
        row.kind = texts::kindFolder();
        row.imageIndex = 0;
        break;
    case net::EntryKind::File:
        row.kind = texts::kindFile();
        row.imageIndex = 1;
        break;
    case net::EntryKind::SymbolicLink:
        row.kind = texts::kindSymbolicLink();
        row.imageIndex = 2;
        break;
    }
    return row;
}

} // namespace

void Updater::BitBtn2Click()
{
    const QString nowlog = m_form.appDir + QStringLiteral("Update/nowlog");
    if (localFolderExists(nowlog)) {
        for (const LocalEntry& entry : listLocalFolder(nowlog)) {
            if (!entry.isFolder && localFileExists(entry.path)) {
                deleteLocalFile(entry.path); // a file that stays is passed over silently
            }
        }
    }

    if (m_ftp->connected()) {
        m_ftp->changeDir(m_form.productDir + "log/");
        ListRemoteFiles();
    }

    const QList<RemoteRow> rows = m_form.remoteRows();
    // Nothing else writes the staging folders during the check, so each is read once, not once per
    // manifest.
    LocalPathResolver staging;
    const auto fetch = [&](const QByteArray& remote, const QString& local) {
        const QString target = staging.resolve(local);
        const auto noteCreated = qScopeGuard([&] { staging.noteChanged(target); });
        m_ftp->get(remote, target, true, false);
    };
    for (const RemoteRow& row : rows) {
        if (row.kind != texts::kindFile() || !isSafeRelativeName(row.name)) {
            continue;
        }
        // A manifest is named by its version and a four-character extension; names are bytes, so the
        // four characters are four bytes.
        const QByteArray stem = row.name.size() > 4 ? row.name.first(row.name.size() - 4) : QByteArray();
        const std::int32_t version = lenientInteger(stem);
        const std::int32_t installed = strictIntegerOrFail(m_form.installedSoftwareVersion().toLatin1());
        if (installed >= version) {
            continue;
        }
        const QByteArray remote = m_form.productDir + "log/" + row.name;
        const QString local = decodeGbk(row.name);
        fetch(remote, m_form.appDir + QStringLiteral("Update/nowlog/") + local);
        fetch(remote, m_form.appDir + QStringLiteral("Update/log/") + local);
    }
}

void Updater::ListRemoteFiles()
{
    QList<net::ListEntry> entries;
    try {
        entries = m_ftp->list();
    } catch (const Failure&) {
        entries.clear(); // a listing that fails leaves the table empty and the check goes on
    }
    QList<RemoteRow> rows;
    rows.reserve(entries.size());
    for (const net::ListEntry& entry : entries) {
        rows.append(remoteRow(entry));
    }
    // The table keeps its rows in ascending order of their names: the order of the fetches.
    std::stable_sort(rows.begin(), rows.end(), [](const RemoteRow& a, const RemoteRow& b) { return a.name < b.name; });
    m_form.setRemoteRows(std::move(rows));
}

} // namespace au
