#pragma once

#include "update/check/download_row.h"

#include <QString>

// The texts the updater shows, in one place so that the logic, the command line and the tests agree
// on every byte of them.
namespace au::texts {

inline QString ready()
{
    return QStringLiteral("就绪...");
}
inline QString checking()
{
    return QStringLiteral("检测升级文件...");
}
inline QString disconnectQuestion()
{
    return QStringLiteral("断开当前连接吗？");
}
inline QString transferInProgress()
{
    return QStringLiteral("正在传送文件，请稍候！");
}
inline QString connected()
{
    return QStringLiteral("连接服务器成功");
}
inline QString checkFailed()
{
    return QStringLiteral("不能连接服务器，检测升级文件失败!");
}
inline QString upToDate()
{
    return QStringLiteral("已是最新版本！没有升级文件!");
}
inline QString analysing()
{
    return QStringLiteral("分析升级文件...");
}
inline QString downloading()
{
    return QStringLiteral("正在下载升级文件...");
}
inline QString databaseReachable()
{
    return QStringLiteral("就绪...  （数据库已连通...）");
}
inline QString databaseUnreachable()
{
    return QStringLiteral("就绪...  （数据没有连通,如有数据库脚本没法更新...）");
}
// The check refused what the server offers: a file did not verify against the signed release, or the
// release's statement was refused (another product, a rollback, an expired signature). The reason
// follows in the failure box, the log and the command line.
inline QString releaseRefused()
{
    return QStringLiteral("升级文件未通过验证，没有做任何更改!");
}
// The update server's signed release has expired (or this computer's date is far off): nothing is
// offered, no box stands in the way, and the product is used as before. The reason follows in the log
// and on the command line.
inline QString releaseExpired()
{
    return QStringLiteral("升级服务器上的升级包签名已过期（或本机日期有误），请通知软件供应商；软件可照常使用!");
}
// Another updater holds the installation; this one does nothing.
inline QString anotherUpdaterRunning()
{
    return QStringLiteral("另一个升级程序正在运行，请等它结束后再试!");
}
// The installation's lock file cannot be made (permissions, a full disk); the reason follows in the box.
inline QString lockFileUnusable()
{
    return QStringLiteral("不能建立升级锁文件，升级没有进行!");
}
// Nothing of the release was installed (a file could not be had, an update script cannot run or failed,
// the files cannot be put in place): the program stays at its old release; why follows in the box.
inline QString notInstalled()
{
    return QStringLiteral("升级没有安装，程序仍是原来的版本!");
}
inline QString downloadSpeedPrefix()
{
    return QStringLiteral(" 下载速度 ");
}

// The version labels before a check has set them, and the release notes before any were fetched.
inline QString noVersion()
{
    return QStringLiteral("--");
}
inline QString releaseNotesPlaceholder()
{
    return QStringLiteral("软件更新内容");
}

inline QString rowNotDownloaded()
{
    return QStringLiteral("未下载");
}
inline QString rowDownloading()
{
    return QStringLiteral("下载中");
}
inline QString rowDone()
{
    return QStringLiteral("完成");
}
inline QString rowFailed()
{
    return QStringLiteral("失败");
}
// A row whose file was fetched and verified, but whose release was not installed.
inline QString rowNotInstalled()
{
    return QStringLiteral("未安装");
}
// The status text of a row's state.
inline QString rowStatus(RowState state)
{
    switch (state) {
    case RowState::NotDownloaded:
        return rowNotDownloaded();
    case RowState::Downloading:
        return rowDownloading();
    case RowState::Done:
        return rowDone();
    case RowState::Failed:
        return rowFailed();
    case RowState::NotInstalled:
        break;
    }
    return rowNotInstalled();
}

inline QString kindFolder()
{
    return QStringLiteral("目录");
}
inline QString kindFile()
{
    return QStringLiteral("文件");
}
inline QString kindSymbolicLink()
{
    return QStringLiteral("符号链接");
}

} // namespace au::texts
