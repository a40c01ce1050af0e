#pragma once

#include <QByteArray>
#include <QString>

namespace au {

// Where a row of the download list stands, as the download reports it; the status column shows it as
// its text ("未下载", "下载中", "完成", "失败", "未安装"), and whatever follows a row (the terminal's
// progress, the rows a download holds back) reads this value, never that text.
enum class RowState { NotDownloaded, Downloading, Done, Failed, NotInstalled };

// One row of the download list: ticked, caption, folder kind, size, date, status.
struct DownloadRow {
    bool checked = true;
    QByteArray caption; // the manifest's Name, as bytes: the list compares captions byte for byte
    QByteArray kind;
    QByteArray size;
    QByteArray date;
    QString status;
    QString reason; // why the row failed, naming what failed; empty unless the status is "失败"
    RowState state = RowState::NotDownloaded;
};

} // namespace au
