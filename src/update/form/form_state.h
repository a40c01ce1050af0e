#pragma once

#include "update/check/download_row.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

namespace au {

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
//
// The designer's names stay where the window meets this object: the widgets' object names, the
// Control values of changed() and the handlers. Everything the logic reads is named for what it is:
//
//   Designer name    Meaning                                             Member
//   StatusBar1       the status line                                     statusText()
//   Button1          the check button ("检测") can be pressed            checkButtonEnabled()
//   Button2          the download button can be pressed                  downloadButtonEnabled()
//   Label8           installed software version (client_version)         installedSoftwareVersion()
//   Label10          offered software version (Version.ini)              offeredSoftwareVersion()
//   Label12          installed data version (max version_log entry)      installedDataVersion()
//   Label14          offered data version (Version.ini)                  offeredDataVersion()
//   CheckBox1        the product's database is reachable                 databaseReachable()
//   CheckBox2        the database settings are scrambled (datapw = 1)    settingsScrambled()
//   Edit2            the update server's address ("ftp://" + host)       serverAddress()
//   CurrentDirEdit   the product folder on the server, as shown          productDirText()
//   Memo2            the release notes (updatelog.txt)                   releaseNotes()
//   ListView1        the download list, one row per offered file         downloadRows()
//   lvRemote         the hidden listing of the server's log/ folder      remoteRows()
//   ProgressBar1     progress of the file being transferred              fileProgress()
//   ProgressBar2     progress over all rows of the download              overallProgress()
//   Memo1            the script log, bytes as sent to the database       scriptLog
//   AppDir           the installation folder, ending in a separator      appDir
//   ProductDir       the product folder on the server (productdir)       productDir
//   FtpHost          the update server's host (Davazire.inf update)      ftpHost
//   FtpUser          the server account's user name                      ftpUser
//   FtpPassword      the server account's password                       ftpPassword
//   Transferring     a transfer is under way                             transferring
//   ExpectedSize     the signed size of the current file                 expectedSize
//   TransferStart    when the current transfer began                     transferStart
//   TransferSpeed    the current transfer's average speed in KB/s        transferSpeed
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
    QString appDir; // always ends in a separator
    bool transferring = false;
    std::int64_t expectedSize = 0; // 64 bits: a file of 2 GiB or more must not read as a negative size
    QDateTime transferStart;
    double transferSpeed = 0.0;
    QByteArray productDir;
    QByteArray ftpHost;
    QByteArray ftpUser;
    QByteArray ftpPassword;
    QByteArray scriptLog; // bytes as sent to the database

    [[nodiscard]] const QString& statusText() const { return m_status; }
    void setStatusText(const QString& text);

    [[nodiscard]] bool checkButtonEnabled() const { return m_checkButtonEnabled; }
    void setCheckButtonEnabled(bool enabled);
    [[nodiscard]] bool downloadButtonEnabled() const { return m_downloadButtonEnabled; }
    void setDownloadButtonEnabled(bool enabled);

    [[nodiscard]] const QString& installedSoftwareVersion() const { return m_installedSoftwareVersion; }
    void setInstalledSoftwareVersion(const QString& text);
    [[nodiscard]] const QString& offeredSoftwareVersion() const { return m_offeredSoftwareVersion; }
    void setOfferedSoftwareVersion(const QString& text);
    [[nodiscard]] const QString& installedDataVersion() const { return m_installedDataVersion; }
    void setInstalledDataVersion(const QString& text);
    [[nodiscard]] const QString& offeredDataVersion() const { return m_offeredDataVersion; }
    void setOfferedDataVersion(const QString& text);

    [[nodiscard]] bool databaseReachable() const { return m_databaseReachable; }
    void setDatabaseReachable(bool checked);
    [[nodiscard]] bool settingsScrambled() const { return m_settingsScrambled; }
    void setSettingsScrambled(bool checked);

    [[nodiscard]] const QString& serverAddress() const { return m_serverAddress; }
    void setServerAddress(const QString& text);
    [[nodiscard]] const QString& productDirText() const { return m_productDirText; }
    void setProductDirText(const QString& text);
    [[nodiscard]] const QString& releaseNotes() const { return m_releaseNotes; }
    void setReleaseNotes(const QString& text);

    [[nodiscard]] const QList<DownloadRow>& downloadRows() const { return m_downloadRows; }
    void clearRows();
    void appendRow(const DownloadRow& row);
    // A new status replaces the row's reason too: only a failure keeps one.
    void setRowStatus(qsizetype row, const QString& status, const QString& reason = {});
    // The row's state, shown as its status text.
    void setRowState(qsizetype row, RowState state, const QString& reason = {});
    void setRowChecked(qsizetype row, bool checked);

    [[nodiscard]] const QList<RemoteRow>& remoteRows() const { return m_remoteRows; }
    void setRemoteRows(QList<RemoteRow> rows);

    [[nodiscard]] const ProgressValue& fileProgress() const { return m_fileProgress; }
    void setFileProgress(ProgressValue value);
    [[nodiscard]] const ProgressValue& overallProgress() const { return m_overallProgress; }
    void setOverallProgress(ProgressValue value);

Q_SIGNALS:
    // row is the download-list row that changed or was appended, -1 when the whole list changed
    // or when the control is not the list.
    void changed(au::FormState::Control control, qsizetype row);

private:
    QString m_status;
    bool m_checkButtonEnabled = true;
    bool m_downloadButtonEnabled = false;
    QString m_installedSoftwareVersion;
    QString m_offeredSoftwareVersion;
    QString m_installedDataVersion;
    QString m_offeredDataVersion;
    bool m_databaseReachable = false;
    bool m_settingsScrambled = false;
    QString m_serverAddress;
    QString m_productDirText;
    QString m_releaseNotes;
    QList<DownloadRow> m_downloadRows;
    QList<RemoteRow> m_remoteRows;
    ProgressValue m_fileProgress;
    ProgressValue m_overallProgress;
};

} // namespace au
