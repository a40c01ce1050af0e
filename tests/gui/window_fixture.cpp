/*
 * Helpers that the window's tests build on: they prepare an installation folder and a signed
 * release on disk, open the window on them and turn widget contents into plain values to compare.
 * setUpWindow() has to run before openWindow(), because the window takes its folder, deployment
 * and prompts from the fixture's members. A test adjusts m_deployment and the files between those
 * two calls. The prompts stay owned by the fixture, so the window must be gone before the next
 * setUpWindow() replaces them.
 */
#include "window_fixture.h"

#include "common/gbk_text.h"
#include "harness/product_folder.h"
#include "harness/test_paths.h"
#include "signing/secret_key.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTcpServer>
#include <QTreeWidget>
#include <QtTest>

namespace au::test {

quint16 closedPort()
{
    // Port 0 lets the system pick a free port, which can only be read while the server still
    // listens.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort(); // nothing listens on it once the server goes
}

QByteArray gbk(QStringView text)
{
    return encodeGbk(text);
}

QStringList folderTree(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        entries.append(QDir(root).relativeFilePath(info.filePath()) + (info.isDir() ? QStringLiteral("/") : QString()));
    }
    // The iterator promises no order, so sorting is what makes the list comparable; "Update/"
    // comes before "Update/nowlog/".
    entries.sort();
    return entries;
}

QString shownText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return button->text();
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        return edit->text();
    }
    if (const auto* memo = qobject_cast<const QPlainTextEdit*>(widget)) {
        return memo->toPlainText();
    }
    if (const auto* status = qobject_cast<const QStatusBar*>(widget)) {
        return status->currentMessage();
    }
    // Other widget types end here, and so does null, since qobject_cast passes null through.
    return QStringLiteral("<no text>");
}

QStringList rowTexts(const QTreeWidget* list, int row)
{
    QStringList texts;
    // The row must exist: topLevelItem() gives null outside the list.
    const QTreeWidgetItem* item = list->topLevelItem(row);
    for (int column = 0; column < list->columnCount(); ++column) {
        texts.append(item->text(column));
    }
    return texts;
}

double shownShare(const QProgressBar* bar)
{
    // The cast comes before the division, so 50 in a range of 0 to 200 gives 0.25 and not 0. The
    // range must not be empty.
    return static_cast<double>(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
}

void makeReadOnly(const QString& path, bool readOnly)
{
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QVERIFY(QFile::setPermissions(path, readOnly ? readable : readable | QFileDevice::WriteOwner));
}

QByteArray writeProduct(const QString& root)
{
    // Made on the first call and kept for the whole run, so repeated calls return the same public
    // key.
    static const verify::minisign::SecretKey key = verify::minisign::SecretKey::generate();
    writeFile(root + QStringLiteral("/product/version.ini"),
              "[qmdatacont]\r\nclient_version=8\r\ndatabase_version=5\r\n");
    writeFile(root + QStringLiteral("/product/bin/updatelog.txt"), gbk(u"版本 8 更新内容：\r\n修正了报表打印。\r\n"));
    writeFile(root + QStringLiteral("/product/log/7.ini"),
              "[1]\r\nName=old.dll\r\ntype=FILE\r\nSize=1\r\nDate=2023-01-01\r\n");
    writeFile(root + QStringLiteral("/product/log/8.ini"),
              "[1]\r\nName=bin\\quelmar.exe\r\ntype=BIN\r\nSize=1024\r\nDate=2024-01-02\r\n"
              "[2]\r\nName=" +
                  gbk(u"reports/月报.rpt") + "\r\ntype=reports\r\nSize=20\r\nDate=2024-01-03\r\n");
    writeFile(root + QStringLiteral("/product/reports/readme.txt"), "monthly reports\r\n");
    ProductFolder(root + QStringLiteral("/product")).sign(key);
    return key.publicKey().base64();
}

void WindowFixture::setUpWindow()
{
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
    m_prompts = std::make_unique<QueuedPrompts>();
    // Starts from defaults again, so a port or key set by one test does not reach the next.
    m_deployment = DeploymentSettings();
    m_deployment.defaultHost = kDefaultHost;
    m_deployment.ftpPort = closedPort();
    m_deployment.ftpUser = "tester";
    m_deployment.ftpPassword = "secret";
    m_deployment.scrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};
}

std::unique_ptr<TForm1> WindowFixture::openWindow()
{
    UpdaterOptions options;
    options.appDir = appDir();
    options.deployment = m_deployment;
    options.prompts = m_prompts.get();
    auto form = std::make_unique<TForm1>(options);
    form->show();
    return form;
}

} // namespace au::test
