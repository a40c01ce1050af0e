/*
 * Holds the values a form shows and announces each change through one signal, which carries the
 * control concerned and a row index, or -1 where no single row is meant. Most setters store and
 * emit only when the value differs, so repeating a call costs listeners nothing. Emptying the
 * download rows, appending one and replacing the remote rows emit on every call. The value is
 * stored before the signal goes out, so a directly connected slot already reads the new state.
 */
#include "update/form/form_state.h"

#include "update/form/ui_texts.h"

namespace au {

namespace {
// Returns whether the field changed, which the setters use to decide whether to emit. T is deduced
// from both arguments, so they must have the same type.
template <typename T> bool assign(T& field, const T& value)
{
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}
} // namespace

FormState::FormState(QObject* parent)
    : QObject(parent)
    , m_status(texts::ready())
    , m_installedSoftwareVersion(texts::noVersion())
    , m_offeredSoftwareVersion(texts::noVersion())
    , m_installedDataVersion(texts::noVersion())
    , m_offeredDataVersion(texts::noVersion())
    , m_releaseNotes(texts::releaseNotesPlaceholder())
{
}

void FormState::setStatusText(const QString& text)
{
    if (assign(m_status, text)) {
        Q_EMIT changed(Control::StatusBar1, -1);
    }
}

void FormState::setCheckButtonEnabled(bool enabled)
{
    if (assign(m_checkButtonEnabled, enabled)) {
        Q_EMIT changed(Control::Button1, -1);
    }
}

void FormState::setDownloadButtonEnabled(bool enabled)
{
    if (assign(m_downloadButtonEnabled, enabled)) {
        Q_EMIT changed(Control::Button2, -1);
    }
}

void FormState::setInstalledSoftwareVersion(const QString& text)
{
    if (assign(m_installedSoftwareVersion, text)) {
        Q_EMIT changed(Control::Label8, -1);
    }
}

void FormState::setOfferedSoftwareVersion(const QString& text)
{
    if (assign(m_offeredSoftwareVersion, text)) {
        Q_EMIT changed(Control::Label10, -1);
    }
}

void FormState::setInstalledDataVersion(const QString& text)
{
    if (assign(m_installedDataVersion, text)) {
        Q_EMIT changed(Control::Label12, -1);
    }
}

void FormState::setOfferedDataVersion(const QString& text)
{
    if (assign(m_offeredDataVersion, text)) {
        Q_EMIT changed(Control::Label14, -1);
    }
}

void FormState::setDatabaseReachable(bool checked)
{
    if (assign(m_databaseReachable, checked)) {
        Q_EMIT changed(Control::CheckBox1, -1);
    }
}

void FormState::setSettingsScrambled(bool checked)
{
    if (assign(m_settingsScrambled, checked)) {
        Q_EMIT changed(Control::CheckBox2, -1);
    }
}

void FormState::setServerAddress(const QString& text)
{
    if (assign(m_serverAddress, text)) {
        Q_EMIT changed(Control::Edit2, -1);
    }
}

void FormState::setProductDirText(const QString& text)
{
    if (assign(m_productDirText, text)) {
        Q_EMIT changed(Control::CurrentDirEdit, -1);
    }
}

void FormState::setReleaseNotes(const QString& text)
{
    if (assign(m_releaseNotes, text)) {
        Q_EMIT changed(Control::Memo2, -1);
    }
}

void FormState::clearRows()
{
    // Row indexes handed out earlier are void from here on.
    m_downloadRows.clear();
    Q_EMIT changed(Control::ListView1, -1);
}

void FormState::appendRow(const DownloadRow& row)
{
    m_downloadRows.append(row);
    // The new row's index, taken after the append: 0 for the first row, 3 for the fourth.
    Q_EMIT changed(Control::ListView1, m_downloadRows.size() - 1);
}

// The row must exist, since the index is used unchecked. A change of both texts gives one signal,
// not two.
void FormState::setRowStatus(qsizetype row, const QString& status, const QString& reason)
{
    const bool statusChanged = assign(m_downloadRows[row].status, status);
    // The reason's assign stands left of the || so that it runs even when the status changed; the
    // other way round, short-circuiting would leave the old reason in place.
    if (assign(m_downloadRows[row].reason, reason) || statusChanged) {
        Q_EMIT changed(Control::ListView1, row);
    }
}

void FormState::setRowState(qsizetype row, RowState state, const QString& reason)
{
    m_downloadRows[row].state = state;
    // The signal comes from here, when the state's text or the reason differs from what the row
    // held.
    setRowStatus(row, texts::rowStatus(state), reason);
}

void FormState::setRowChecked(qsizetype row, bool checked)
{
    if (assign(m_downloadRows[row].checked, checked)) {
        Q_EMIT changed(Control::ListView1, row);
    }
}

void FormState::setRemoteRows(QList<RemoteRow> rows)
{
    m_remoteRows = std::move(rows);
    Q_EMIT changed(Control::LvRemote, -1);
}

void FormState::setFileProgress(ProgressValue value)
{
    // Either number counts as a change: 50 of 100 followed by 50 of 200 emits, 50 of 100 twice
    // does not.
    if (value.maximum != m_fileProgress.maximum || value.position != m_fileProgress.position) {
        m_fileProgress = value;
        Q_EMIT changed(Control::ProgressBar1, -1);
    }
}

void FormState::setOverallProgress(ProgressValue value)
{
    if (value.maximum != m_overallProgress.maximum || value.position != m_overallProgress.position) {
        m_overallProgress = value;
        Q_EMIT changed(Control::ProgressBar2, -1);
    }
}

} // namespace au
