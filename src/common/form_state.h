#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

namespace au {

// One row of the download list: ticked, caption, folder kind, size, date, status.
struct DownloadRow {
    bool checked = true;
    QByteArray caption; // the manifest's Name, as bytes: the list compares captions byte for byte
    QByteArray kind;
    QByteArray size;
    QByteArray date;
    QString status;
};

// One row of the hidden listing of the manifest folder.
struct RemoteRow {
    QByteArray name;
    QString size;
    QString date;
    QString kind; // "目录", "文件" or "符号链接"
    int imageIndex = 0;
};

struct ProgressValue {
    std::int64_t maximum = 100;
    std::int64_t position = 0;
};

// The main window as the logic sees it: the shared fields and every control whose state a handler
// reads or writes. The window binds its widgets to this object and forwards clicks to the logic, so
// every effect of a handler can be observed here without a display. The logic never sees a widget.
class FormState : public QObject {
    Q_OBJECT

public:
    enum class Control {
        StatusBar1,
        Button1,
        Button2,
        Label8,
        Label10,
        Label12,
        Label14,
        CheckBox1,
        CheckBox2,
        Edit2,
        CurrentDirEdit,
        Memo2,
        ListView1,
        ProgressBar1,
        ProgressBar2,
        LvRemote,
    };
    Q_ENUM(Control)

    explicit FormState(QObject* parent = nullptr);

    // Shared fields of the window. They drive the logic and are not shown, so they carry no signal.
    QString AppDir; // always ends in a separator
    bool Transferring = false;
    std::int64_t ExpectedSize = 0; // 64 bits: a file of 2 GiB or more must not read as a negative size
    QDateTime TransferStart;
    double TransferSpeed = 0.0;
    QByteArray ProductDir;
    QByteArray FtpHost;
    QByteArray FtpUser;
    QByteArray FtpPassword;
    QByteArray Memo1; // the script log, bytes as sent to the database

    [[nodiscard]] const QString& statusText() const { return m_status; }
    void setStatusText(const QString& text);

    [[nodiscard]] bool button1Enabled() const { return m_button1; }
    void setButton1Enabled(bool enabled);
    [[nodiscard]] bool button2Enabled() const { return m_button2; }
    void setButton2Enabled(bool enabled);

    [[nodiscard]] const QString& label8() const { return m_label8; }
    void setLabel8(const QString& text);
    [[nodiscard]] const QString& label10() const { return m_label10; }
    void setLabel10(const QString& text);
    [[nodiscard]] const QString& label12() const { return m_label12; }
    void setLabel12(const QString& text);
    [[nodiscard]] const QString& label14() const { return m_label14; }
    void setLabel14(const QString& text);

    [[nodiscard]] bool checkBox1() const { return m_checkBox1; }
    void setCheckBox1(bool checked);
    [[nodiscard]] bool checkBox2() const { return m_checkBox2; }
    void setCheckBox2(bool checked);

    [[nodiscard]] const QString& edit2() const { return m_edit2; }
    void setEdit2(const QString& text);
    [[nodiscard]] const QString& currentDirEdit() const { return m_currentDir; }
    void setCurrentDirEdit(const QString& text);
    [[nodiscard]] const QString& memo2() const { return m_memo2; }
    void setMemo2(const QString& text);

    [[nodiscard]] const QList<DownloadRow>& listView1() const { return m_rows; }
    void clearRows();
    void appendRow(const DownloadRow& row);
    void setRowStatus(qsizetype row, const QString& status);
    void setRowChecked(qsizetype row, bool checked);

    [[nodiscard]] const QList<RemoteRow>& lvRemote() const { return m_remote; }
    void setLvRemote(QList<RemoteRow> rows);

    [[nodiscard]] const ProgressValue& progressBar1() const { return m_progress1; }
    void setProgressBar1(ProgressValue value);
    [[nodiscard]] const ProgressValue& progressBar2() const { return m_progress2; }
    void setProgressBar2(ProgressValue value);

Q_SIGNALS:
    // row is the download-list row that changed or was appended, -1 when the whole list changed
    // or when the control is not the list.
    void changed(au::FormState::Control control, qsizetype row);

private:
    QString m_status;
    bool m_button1 = true;
    bool m_button2 = false;
    QString m_label8;
    QString m_label10;
    QString m_label12;
    QString m_label14;
    bool m_checkBox1 = false;
    bool m_checkBox2 = false;
    QString m_edit2;
    QString m_currentDir;
    QString m_memo2;
    QList<DownloadRow> m_rows;
    QList<RemoteRow> m_remote;
    ProgressValue m_progress1;
    ProgressValue m_progress2;
};

} // namespace au
