#include "common/form_state.h"

namespace au {

namespace {
template <typename T>
bool assign(T& field, const T& value)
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
    , m_status(QStringLiteral("就绪..."))
    , m_label8(QStringLiteral("--"))
    , m_label10(QStringLiteral("--"))
    , m_label12(QStringLiteral("--"))
    , m_label14(QStringLiteral("--"))
    , m_memo2(QStringLiteral("软件更新内容"))
{
}

void FormState::setStatusText(const QString& text)
{
    if (assign(m_status, text)) {
        Q_EMIT changed(Control::StatusBar1, -1);
    }
}

void FormState::setButton1Enabled(bool enabled)
{
    if (assign(m_button1, enabled)) {
        Q_EMIT changed(Control::Button1, -1);
    }
}

void FormState::setButton2Enabled(bool enabled)
{
    if (assign(m_button2, enabled)) {
        Q_EMIT changed(Control::Button2, -1);
    }
}

void FormState::setLabel8(const QString& text)
{
    if (assign(m_label8, text)) {
        Q_EMIT changed(Control::Label8, -1);
    }
}

void FormState::setLabel10(const QString& text)
{
    if (assign(m_label10, text)) {
        Q_EMIT changed(Control::Label10, -1);
    }
}

void FormState::setLabel12(const QString& text)
{
    if (assign(m_label12, text)) {
        Q_EMIT changed(Control::Label12, -1);
    }
}

void FormState::setLabel14(const QString& text)
{
    if (assign(m_label14, text)) {
        Q_EMIT changed(Control::Label14, -1);
    }
}

void FormState::setCheckBox1(bool checked)
{
    if (assign(m_checkBox1, checked)) {
        Q_EMIT changed(Control::CheckBox1, -1);
    }
}

void FormState::setCheckBox2(bool checked)
{
    if (assign(m_checkBox2, checked)) {
        Q_EMIT changed(Control::CheckBox2, -1);
    }
}

void FormState::setEdit2(const QString& text)
{
    if (assign(m_edit2, text)) {
        Q_EMIT changed(Control::Edit2, -1);
    }
}

void FormState::setCurrentDirEdit(const QString& text)
{
    if (assign(m_currentDir, text)) {
        Q_EMIT changed(Control::CurrentDirEdit, -1);
    }
}

void FormState::setMemo2(const QString& text)
{
    if (assign(m_memo2, text)) {
        Q_EMIT changed(Control::Memo2, -1);
    }
}

void FormState::clearRows()
{
    m_rows.clear();
    Q_EMIT changed(Control::ListView1, -1);
}

void FormState::appendRow(const DownloadRow& row)
{
    m_rows.append(row);
    Q_EMIT changed(Control::ListView1, m_rows.size() - 1);
}

void FormState::setRowStatus(qsizetype row, const QString& status)
{
    if (assign(m_rows[row].status, status)) {
        Q_EMIT changed(Control::ListView1, row);
    }
}

void FormState::setRowChecked(qsizetype row, bool checked)
{
    if (assign(m_rows[row].checked, checked)) {
        Q_EMIT changed(Control::ListView1, row);
    }
}

void FormState::setLvRemote(QList<RemoteRow> rows)
{
    m_remote = std::move(rows);
    Q_EMIT changed(Control::LvRemote, -1);
}

void FormState::setProgressBar1(ProgressValue value)
{
    if (value.maximum != m_progress1.maximum || value.position != m_progress1.position) {
        m_progress1 = value;
        Q_EMIT changed(Control::ProgressBar1, -1);
    }
}

void FormState::setProgressBar2(ProgressValue value)
{
    if (value.maximum != m_progress2.maximum || value.position != m_progress2.position) {
        m_progress2 = value;
        Q_EMIT changed(Control::ProgressBar2, -1);
    }
}

} // namespace au
