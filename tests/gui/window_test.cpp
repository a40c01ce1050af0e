#include "app/bitmap_button.h"
#include "app/tform1.h"
#include "app/tfrmupload.h"
#include "common/form_state.h"
#include "common/gbk_text.h"
#include "db/descramble.h"
#include "gui/queued_prompts.h"
#include "harness/ftp_server.h"
#include "harness/mariadb_server.h"
#include "harness/product_folder.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/ui_texts.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <limits>
#include <memory>

using au::FormState;
using au::TForm1;
using au::test::QueuedPrompts;

namespace {

const QByteArray kMissing = QByteArrayLiteral("<missing>");
const QByteArray kDefaultHost = QByteArrayLiteral("127.0.0.1");

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort(); // nothing listens on it once the server goes
}

QByteArray gbk(QStringView text)
{
    return au::encodeGbk(text);
}

// Every entry below root, relative, folders with a trailing "/", sorted.
QStringList folderTree(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        entries.append(QDir(root).relativeFilePath(info.filePath()) + (info.isDir() ? QStringLiteral("/") : QString()));
    }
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
    return QStringLiteral("<no text>");
}

QStringList rowTexts(const QTreeWidget* list, int row)
{
    QStringList texts;
    const QTreeWidgetItem* item = list->topLevelItem(row);
    for (int column = 0; column < list->columnCount(); ++column) {
        texts.append(item->text(column));
    }
    return texts;
}

// The share of its range that a progress bar shows.
double shownShare(const QProgressBar* bar)
{
    return static_cast<double>(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
}

void makeReadOnly(const QString& path, bool readOnly)
{
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QVERIFY(QFile::setPermissions(path, readOnly ? readable : readable | QFileDevice::WriteOwner));
}

// A product folder on the update server: versions 7 and 8 of the manifests, version 8 on offer.
void writeProduct(const QString& root)
{
    using au::test::writeFile;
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
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();

    void controlsAreFoundByName();
    void captions_data();
    void captions();
    void geometry_data();
    void geometry();
    void labelPositions_data();
    void labelPositions();
    void captionsFit_data();
    void captionsFit();
    void windowFrame();
    void initialStates();
    void fontsAndColours();
    void bitmapButtons_data();
    void bitmapButtons();
    void listView1Columns();
    void lvRemoteColumns();
    void hiddenControls_data();
    void hiddenControls();
    void tabOrder();

    void checkAgainstNoServer();
    void closeWrites_data();
    void closeWrites();
    void button3ClosesLikeTheFrame();
    void readOnlySettingsKeepWindowOpen();
    void stagingFolders_data();
    void stagingFolders();

    void rowsFollowTheState();
    void tickWritesBack();
    void progress_data();
    void progress();
    void remoteRowsFollowTheState();
    void unguardedFailureShowsFailureBox();

    void realCheck();
    void closeDuringCheck();

    void installWindow();
    void installUpdateEndsTheProgram();
    void downloadButtonInstallsTheUpdate();

private:
    std::unique_ptr<TForm1> openWindow();
    [[nodiscard]] QString appDir() const { return m_appDir->path() + QLatin1Char('/'); }
    [[nodiscard]] QString davazire() const { return m_appDir->filePath(QStringLiteral("Davazire.inf")); }

    std::unique_ptr<QTemporaryDir> m_appDir;
    std::unique_ptr<QueuedPrompts> m_prompts;
    au::DeploymentSettings m_deployment;
};

void WindowTest::init()
{
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
    m_prompts = std::make_unique<QueuedPrompts>();
    m_deployment = au::DeploymentSettings();
    m_deployment.defaultHost = kDefaultHost;
    m_deployment.ftpPort = closedPort();
    m_deployment.ftpUser = "tester";
    m_deployment.ftpPassword = "secret";
    m_deployment.scrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};
}

std::unique_ptr<TForm1> WindowTest::openWindow()
{
    au::UpdaterOptions options;
    options.appDir = appDir();
    options.deployment = m_deployment;
    options.prompts = m_prompts.get();
    auto form = std::make_unique<TForm1>(options);
    form->show();
    return form;
}

void WindowTest::controlsAreFoundByName()
{
    const auto form = openWindow();
    const QList<std::pair<QWidget*, const char*>> members{
        {form->Panel1, "Panel1"},
        {form->Image1, "Image1"},
        {form->Label4, "Label4"},
        {form->Edit2, "Edit2"},
        {form->CheckBox1, "CheckBox1"},
        {form->CheckBox2, "CheckBox2"},
        {form->Label1, "Label1"},
        {form->CurrentDirEdit, "CurrentDirEdit"},
        {form->ListView1, "ListView1"},
        {form->Label2, "Label2"},
        {form->ProgressBar1, "ProgressBar1"},
        {form->Label3, "Label3"},
        {form->ProgressBar2, "ProgressBar2"},
        {form->Label7, "Label7"},
        {form->Label8, "Label8"},
        {form->Label9, "Label9"},
        {form->Label10, "Label10"},
        {form->Label11, "Label11"},
        {form->Label12, "Label12"},
        {form->Label13, "Label13"},
        {form->Label14, "Label14"},
        {form->Button1, "Button1"},
        {form->Button2, "Button2"},
        {form->Button3, "Button3"},
        {form->Memo2, "Memo2"},
        {form->StatusBar1, "StatusBar1"},
        {form->Memo1, "Memo1"},
        {form->lvRemote, "lvRemote"},
        {form->ShellListView1, "ShellListView1"},
        {form->BitBtn2, "BitBtn2"},
        {form->Button4, "Button4"},
        {form->Edit1, "Edit1"},
        {form->Label5, "Label5"},
        {form->Label6, "Label6"},
    };
    for (const auto& [member, name] : members) {
        QVERIFY2(member != nullptr, name);
        QCOMPARE(member->objectName(), QLatin1String(name));
        QCOMPARE(form->findChild<QWidget*>(QLatin1String(name)), member);
    }
}

void WindowTest::captions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    const auto row = [](const char* name, const QString& caption) {
        QTest::newRow(name) << QString::fromLatin1(name) << caption;
    };
    row("Label4", QStringLiteral("网络上的升级列表信息文件"));
    row("CheckBox1", QStringLiteral("数据库通"));
    row("CheckBox2", QStringLiteral("Davazire.ini 加密"));
    row("Label1", QStringLiteral("升级产品名称目录："));
    row("Label2", QStringLiteral("当前下载进度："));
    row("Label3", QStringLiteral("总体下载进度："));
    row("Label7", QStringLiteral("软件本地版本"));
    row("Label8", QStringLiteral("--"));
    row("Label9", QStringLiteral("升级到"));
    row("Label10", QStringLiteral("--"));
    row("Label11", QStringLiteral("数据本地版本"));
    row("Label12", QStringLiteral("--"));
    row("Label13", QStringLiteral("升级到"));
    row("Label14", QStringLiteral("--"));
    row("Button1", QStringLiteral("检测(&C)"));
    row("Button2", QStringLiteral("确定下载更新(&D)"));
    row("Button3", QStringLiteral("关闭(&X)"));
    row("Memo2", QStringLiteral("软件更新内容"));
    row("Memo1", QString());
    row("BitBtn2", QStringLiteral("下log 目录到 nowlog"));
    row("Button4", QStringLiteral("列出要下的文件"));
    row("Edit1", QString());
    row("Label5", QStringLiteral("（此地址可以修改）"));
    row("Label6", QStringLiteral("执行主程序"));
}

void WindowTest::captions()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    const auto form = openWindow();
    const auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(shownText(control), caption);
}

void WindowTest::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    const auto row = [](const char* name, QRect rect) { QTest::newRow(name) << QString::fromLatin1(name) << rect; };
    row("Panel1", {0, 0, 113, 360});
    row("Edit2", {120, 21, 575, 20});
    row("CheckBox1", {424, 3, 97, 17});
    row("CheckBox2", {544, 2, 145, 17});
    row("CurrentDirEdit", {232, 48, 169, 20});
    row("ListView1", {120, 73, 576, 160});
    row("ProgressBar1", {120, 257, 575, 16});
    row("ProgressBar2", {120, 289, 575, 16});
    row("Button1", {120, 323, 82, 25});
    row("Button2", {440, 323, 129, 26});
    row("Button3", {616, 322, 82, 26});
    row("Memo2", {0, 360, 754, 103});
    row("StatusBar1", {0, 463, 754, 19});
}

void WindowTest::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    const auto form = openWindow();
    const auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(control->parentWidget(), form.get());
    QCOMPARE(control->geometry(), rect);
}

void WindowTest::labelPositions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPoint>("position");
    const auto row = [](const char* name, QPoint position) {
        QTest::newRow(name) << QString::fromLatin1(name) << position;
    };
    row("Label4", {120, 7});
    row("Label1", {120, 52});
    row("Label2", {120, 241});
    row("Label3", {120, 273});
    row("Label7", {216, 312});
    row("Label8", {304, 309});
    row("Label9", {352, 312});
    row("Label10", {408, 309});
    row("Label11", {216, 336});
    row("Label12", {304, 333});
    row("Label13", {352, 336});
    row("Label14", {408, 333});
}

void WindowTest::labelPositions()
{
    QFETCH(QString, name);
    QFETCH(QPoint, position);
    const auto form = openWindow();
    const auto* label = form->findChild<QLabel*>(name);
    QVERIFY(label != nullptr);
    QCOMPARE(label->pos(), position);
    // A label sizes itself to its caption, as the product's labels do.
    QVERIFY(label->width() >= label->sizeHint().width());
    QVERIFY(label->height() >= label->sizeHint().height());
}

void WindowTest::captionsFit_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"Button1", "Button2", "Button3", "CheckBox1", "CheckBox2"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void WindowTest::captionsFit()
{
    QFETCH(QString, name);
    const auto form = openWindow();
    const auto* control = form->findChild<QAbstractButton*>(name);
    QVERIFY(control != nullptr);
    QString caption = control->text();
    caption.remove(QLatin1Char('&'));
    // The caption and, for a check box, its box must fit the fixed size, or the caption is cut off.
    const int needed = qobject_cast<const QCheckBox*>(control) != nullptr
                           ? control->sizeHint().width()
                           : control->fontMetrics().horizontalAdvance(caption) + 4;
    QVERIFY2(needed <= control->width(), qPrintable(QStringLiteral("%1 needs %2 pixels").arg(name).arg(needed)));
    QVERIFY(control->fontMetrics().height() <= control->height());
}

void WindowTest::windowFrame()
{
    const auto form = openWindow();
    QCOMPARE(form->windowTitle(), QStringLiteral("Quelmar软件升级..."));
    QCOMPARE(form->size(), QSize(754, 482));
    QCOMPARE(form->minimumSize(), QSize(754, 482));
    QCOMPARE(form->maximumSize(), QSize(754, 482));
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Centred up to the window frame, whose size is known only once the window is shown.
    const QPoint offCentre = form->geometry().center() - form->screen()->availableGeometry().center();
    const QSize frame = form->frameGeometry().size() - form->size();
    QVERIFY2(qAbs(offCentre.x()) <= frame.width() && qAbs(offCentre.y()) <= frame.height(),
             "the window is centred on the desktop");
}

void WindowTest::initialStates()
{
    const auto form = openWindow();
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    QVERIFY(form->Button3->isEnabled());
    QVERIFY(!form->CheckBox1->isChecked());
    QVERIFY(!form->CheckBox1->isEnabled());
    QVERIFY(form->CheckBox2->isChecked()); // no Davazire.inf: datapw reads "1"
    QVERIFY(!form->CheckBox2->isEnabled());
    QVERIFY(form->Edit2->isReadOnly());
    QCOMPARE(form->Edit2->text(), QStringLiteral("ftp://127.0.0.1"));
    QVERIFY(form->CurrentDirEdit->isReadOnly());
    QCOMPARE(form->CurrentDirEdit->text(), QString());
    QVERIFY(form->Memo2->isReadOnly());
    QCOMPARE(form->ListView1->topLevelItemCount(), 0);
    for (const QProgressBar* bar : {form->ProgressBar1, form->ProgressBar2}) {
        QCOMPARE(bar->value(), 0);
        QVERIFY(bar->maximum() > bar->minimum()); // an empty range would animate as busy
        QVERIFY(!bar->isTextVisible());
    }
    QVERIFY(!form->StatusBar1->isSizeGripEnabled());
}

void WindowTest::fontsAndColours()
{
    const auto form = openWindow();
    const QFont font = form->font();
    QCOMPARE(font.pixelSize(), 12);
    QCOMPARE(font.families().value(0), QStringLiteral("SimSun"));
    QVERIFY(font.families().contains(QStringLiteral("宋体")));
    // Whatever is installed, the window draws with one of its CJK fonts, not with a font that has no
    // Chinese glyphs.
    const QString drawnWith = QFontInfo(form->Label1->font()).family();
    QVERIFY2(font.families().contains(drawnWith), qPrintable(drawnWith));
    QCOMPARE(form->Label1->font().pixelSize(), 12);

    for (QLabel* label : {form->Label8, form->Label10, form->Label12, form->Label14}) {
        QCOMPARE(label->font().pixelSize(), 16);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::red));
        // The style must honour the colour: some pixel of the drawn "--" is red.
        const QImage image = label->grab().toImage();
        bool red = false;
        for (int y = 0; y < image.height() && !red; ++y) {
            for (int x = 0; x < image.width() && !red; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                red = pixel.red() - pixel.green() > 100 && pixel.green() == pixel.blue();
            }
        }
        QVERIFY2(red, qPrintable(label->objectName()));
    }
    QCOMPARE(form->Label5->palette().color(QPalette::WindowText), QColor(Qt::red));
    QCOMPARE(form->Label4->palette().color(QPalette::WindowText), QColor(Qt::black));

    QCOMPARE(form->Memo2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(form->Memo2->verticalScrollBar()->isVisible());
    const QImage memo = form->Memo2->viewport()->grab().toImage();
    QCOMPARE(memo.pixelColor(memo.width() - 3, memo.height() - 3), QColor(236, 240, 240));
}

void WindowTest::bitmapButtons_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"Button1", "Button2", "Button3", "Button4"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void WindowTest::bitmapButtons()
{
    QFETCH(QString, name);
    const auto form = openWindow();
    auto* button = form->findChild<au::BitmapButton*>(name);
    QVERIFY(button != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // The face is sampled beside the caption, which is centred.
    const auto face = [button] { return button->grab().toImage().pixelColor(3, button->height() / 2); };
    const QImage image = button->grab().toImage();
    QCOMPARE(image.pixelColor(0, button->height() / 2), au::BitmapButton::frameColor());
    QCOMPARE(image.pixelColor(button->width() / 2, 0), au::BitmapButton::frameColor());
    QCOMPARE(face(), au::BitmapButton::faceColor());
    if (button->isEnabled() && button->isVisible()) {
        QTest::mouseMove(button);
        QVERIFY(button->underMouse());
        QCOMPARE(face(), au::BitmapButton::hotColor());
        QTest::mouseMove(form->Panel1);
        QCOMPARE(face(), au::BitmapButton::faceColor());
    }
}

void WindowTest::listView1Columns()
{
    const auto form = openWindow();
    const QTreeWidget* list = form->ListView1;
    QCOMPARE(list->columnCount(), 5);
    const QStringList captions{QStringLiteral("文件名"), QStringLiteral("文件夹"), QStringLiteral("大小"),
                               QStringLiteral("日期"), QStringLiteral("状态")};
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(list->headerItem()->text(column), captions[column]);
    }
    const QHeaderView* header = list->header();
    QCOMPARE(header->sectionSize(0), 150);
    QCOMPARE(header->sectionSize(1), 80);
    QCOMPARE(header->sectionSize(2), 120);
    QCOMPARE(header->sectionSize(4), 60);
    QCOMPARE(header->sectionSize(3), list->viewport()->width() - 150 - 80 - 120 - 60);
    QVERIFY(header->sectionSize(3) > 100);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!list->rootIsDecorated());
}

void WindowTest::lvRemoteColumns()
{
    const auto form = openWindow();
    const QTreeWidget* list = form->lvRemote;
    QCOMPARE(list->columnCount(), 4);
    const QStringList captions{QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Last Modified"),
                               QStringLiteral("Type")};
    for (int column = 0; column < 4; ++column) {
        QCOMPARE(list->headerItem()->text(column), captions[column]);
    }
    QCOMPARE(list->header()->sectionSize(0), 200);
    QCOMPARE(list->header()->sectionSize(1), 100);
    QCOMPARE(list->header()->sectionSize(2), 200);
    QCOMPARE(Qt::Alignment(list->headerItem()->textAlignment(1)) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    QVERIFY(!list->header()->sectionsClickable());
}

void WindowTest::hiddenControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("visible");
    for (const char* name :
         {"Memo1", "lvRemote", "ShellListView1", "BitBtn2", "Button4", "Edit1", "Label5", "Label6"}) {
        QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    for (const char* name :
         {"Panel1",         "Image1",    "Label4",  "Edit2",        "CheckBox1", "CheckBox2",    "Label1",
          "CurrentDirEdit", "ListView1", "Label2",  "ProgressBar1", "Label3",    "ProgressBar2", "Label7",
          "Label8",         "Label9",    "Label10", "Label11",      "Label12",   "Label13",      "Label14",
          "Button1",        "Button2",   "Button3", "Memo2",        "StatusBar1"}) {
        QTest::newRow(name) << QString::fromLatin1(name) << true;
    }
}

void WindowTest::hiddenControls()
{
    QFETCH(QString, name);
    QFETCH(bool, visible);
    const auto form = openWindow();
    const auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(control->isVisible(), visible);
}

void WindowTest::tabOrder()
{
    const auto form = openWindow();
    const QStringList expected{
        QStringLiteral("Button1"),        QStringLiteral("Button2"),      QStringLiteral("Button3"),
        QStringLiteral("ProgressBar1"),   QStringLiteral("ProgressBar2"), QStringLiteral("ListView1"),
        QStringLiteral("Panel1"),         QStringLiteral("Edit2"),        QStringLiteral("Edit1"),
        QStringLiteral("CheckBox2"),      QStringLiteral("CheckBox1"),    QStringLiteral("lvRemote"),
        QStringLiteral("CurrentDirEdit"), QStringLiteral("BitBtn2"),      QStringLiteral("ShellListView1"),
        QStringLiteral("Button4"),        QStringLiteral("Memo1"),        QStringLiteral("Memo2")};
    // The chain also holds the parts of compound controls (headers, viewports, scroll bars); only the
    // named controls have a place in the order.
    QStringList found;
    QWidget* widget = form->Button1;
    for (int steps = 0; steps < 1000; ++steps) {
        if (expected.contains(widget->objectName()) && !found.contains(widget->objectName())) {
            found.append(widget->objectName());
        }
        widget = widget->nextInFocusChain();
        if (widget == form->Button1) {
            break;
        }
    }
    QCOMPARE(found, expected);

    // The Tab key passes over what takes no focus: the progress bars, the panel, the hidden controls and
    // the disabled ones.
    form->Button3->setFocus();
    QTest::keyClick(form->Button3, Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), form->ListView1);
    QTest::keyClick(form->ListView1, Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), form->Edit2);
    QTest::keyClick(form->Edit2, Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), form->CurrentDirEdit);
}

void WindowTest::checkAgainstNoServer()
{
    const auto form = openWindow();
    // The check ran before the window was first shown.
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::checkFailed());
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    QCOMPARE(form->Label8->text(), QStringLiteral("--"));
    QVERIFY(m_prompts->questions.isEmpty());
    QVERIFY(m_prompts->failures.isEmpty());

    // A click runs the check again.
    form->updater().form().setStatusText(au::texts::ready());
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::ready());
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::checkFailed());
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(m_prompts->questions.isEmpty());
}

void WindowTest::closeWrites_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("edit2");
    QTest::addColumn<bool>("checkBox2");
    QTest::addColumn<QByteArray>("update");
    QTest::addColumn<QByteArray>("datapw");

    const QString defaultEdit = QStringLiteral("ftp://127.0.0.1");
    QTest::newRow("no Davazire.inf") << false << QByteArray() << defaultEdit << true << kDefaultHost << QByteArray("1");
    QTest::newRow("datapw 1") << true << QByteArray("datapw=1\r\n") << defaultEdit << true << kDefaultHost
                              << QByteArray("1");
    QTest::newRow("datapw 0") << true << QByteArray("datapw=0\r\n") << defaultEdit << false << kDefaultHost
                              << QByteArray("0");
    QTest::newRow("datapw empty") << true << QByteArray("datapw=\r\n") << defaultEdit << false << kDefaultHost
                                  << QByteArray("0");
    QTest::newRow("datapw x") << true << QByteArray("datapw=x\r\n") << defaultEdit << false << kDefaultHost
                              << QByteArray("0");
    QTest::newRow("datapw 01") << true << QByteArray("datapw=01\r\n") << defaultEdit << false << kDefaultHost
                               << QByteArray("0");
    QTest::newRow("update empty") << true << QByteArray("update=\r\ndatapw=1\r\n") << QStringLiteral("ftp://") << true
                                  << QByteArray("") << QByteArray("1");
    QTest::newRow("update set") << true << QByteArray("UPDATE=127.0.0.9\r\nDataPW=0\r\n")
                                << QStringLiteral("ftp://127.0.0.9") << false << QByteArray("127.0.0.9")
                                << QByteArray("0");
}

void WindowTest::closeWrites()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, settings);
    QFETCH(QString, edit2);
    QFETCH(bool, checkBox2);
    QFETCH(QByteArray, update);
    QFETCH(QByteArray, datapw);

    if (exists) {
        au::test::writeFile(
            davazire(), "[System_usestring]\r\nSys_name=main.exe\r\n[qmdatacont]\r\nclient_version=7\r\n" + settings);
    }
    const auto form = openWindow();
    QCOMPARE(form->Edit2->text(), edit2);
    QCOMPARE(form->CheckBox2->isChecked(), checkBox2);
    QCOMPARE(QFile::exists(davazire()), exists); // nothing is written before the close

    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
    QVERIFY(m_prompts->failures.isEmpty());
    const au::IniFile ini(davazire());
    QCOMPARE(ini.readString("qmdatacont", "update", kMissing), update);
    QCOMPARE(ini.readString("qmdatacont", "datapw", kMissing), datapw);
    if (exists) {
        QCOMPARE(ini.readString("qmdatacont", "client_version", kMissing), QByteArray("7"));
        QCOMPARE(ini.readString("System_usestring", "Sys_name", kMissing), QByteArray("main.exe"));
    }
}

void WindowTest::button3ClosesLikeTheFrame()
{
    au::test::writeFile(davazire(), "[qmdatacont]\r\ndatapw=0\r\n");
    const auto form = openWindow();
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    QVERIFY(!form->isVisible());
    const au::IniFile ini(davazire());
    QCOMPARE(ini.readString("qmdatacont", "update", kMissing), kDefaultHost);
    QCOMPARE(ini.readString("qmdatacont", "datapw", kMissing), QByteArray("0"));

    // A close request after the settings were released, as when the program is already ending, writes
    // nothing and does not fail even though the file could not be written now.
    makeReadOnly(davazire(), true);
    QVERIFY(form->FormCloseQuery(form.get()));
    QVERIFY(m_prompts->failures.isEmpty());
    makeReadOnly(davazire(), false);
}

void WindowTest::readOnlySettingsKeepWindowOpen()
{
    const QByteArray settings = "[qmdatacont]\r\ndatapw=0\r\n";
    au::test::writeFile(davazire(), settings);
    makeReadOnly(davazire(), true);
    const auto form = openWindow();

    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QCOMPARE(m_prompts->failures.size(), 1);
    QVERIFY2(m_prompts->failures[0].contains(QStringLiteral("Davazire.inf")), qPrintable(m_prompts->failures[0]));
    QCOMPARE(au::test::readFile(davazire()), settings);

    // The next attempt runs the close handler again.
    makeReadOnly(davazire(), false);
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
    QCOMPARE(m_prompts->failures.size(), 1);
    const au::IniFile ini(davazire());
    QCOMPARE(ini.readString("qmdatacont", "update", kMissing), kDefaultHost);
    QCOMPARE(ini.readString("qmdatacont", "datapw", kMissing), QByteArray("0"));
}

void WindowTest::stagingFolders_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    const QStringList both{QStringLiteral("Update/"), QStringLiteral("Update/nowlog/")};
    QTest::newRow("none") << QStringList() << both;
    QTest::newRow("Update only") << QStringList{QStringLiteral("Update/")} << both;
    QTest::newRow("both") << QStringList{QStringLiteral("Update/"), QStringLiteral("Update/nowlog/"),
                                         QStringLiteral("Update/nowlog/8.ini")}
                          << QStringList{QStringLiteral("Update/"), QStringLiteral("Update/nowlog/"),
                                         QStringLiteral("Update/nowlog/8.ini")};
    // Local names are matched without regard to case: these are the two folders already.
    QTest::newRow("both in another case") << QStringList{QStringLiteral("update/"), QStringLiteral("update/NowLog/")}
                                          << QStringList{QStringLiteral("update/"), QStringLiteral("update/NowLog/")};
    // A folder that cannot be created is not reported.
    QTest::newRow("Update is a file") << QStringList{QStringLiteral("Update")} << QStringList{QStringLiteral("Update")};
}

void WindowTest::stagingFolders()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    for (const QString& entry : before) {
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir(m_appDir->path()).mkpath(entry));
        } else {
            au::test::writeFile(m_appDir->filePath(entry), "x");
        }
    }
    const auto form = openWindow();
    QCOMPARE(folderTree(m_appDir->path()), after);
    QVERIFY(m_prompts->failures.isEmpty());
    QVERIFY(form->isVisible());
}

void WindowTest::rowsFollowTheState()
{
    const auto form = openWindow();
    FormState& state = form->updater().form();
    au::DownloadRow report;
    report.caption = gbk(u"reports/月报.rpt");
    report.kind = "reports";
    report.size = "20";
    report.date = gbk(u"2024年1月3日");
    report.status = au::texts::rowNotDownloaded();
    au::DownloadRow program;
    program.checked = false;
    program.caption = "bin\\quelmar.exe";
    program.kind = "BIN";
    program.size = "1024";
    program.date = "2024-01-02";
    program.status = au::texts::rowNotDownloaded();
    state.appendRow(report);
    state.appendRow(program);

    const QTreeWidget* list = form->ListView1;
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(rowTexts(list, 0),
             (QStringList{QStringLiteral("reports/月报.rpt"), QStringLiteral("reports"), QStringLiteral("20"),
                          QStringLiteral("2024年1月3日"), QStringLiteral("未下载")}));
    QCOMPARE(rowTexts(list, 1),
             (QStringList{QStringLiteral("bin\\quelmar.exe"), QStringLiteral("BIN"), QStringLiteral("1024"),
                          QStringLiteral("2024-01-02"), QStringLiteral("未下载")}));
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
    QVERIFY(list->topLevelItem(0)->flags().testFlag(Qt::ItemIsUserCheckable));

    state.setRowStatus(1, au::texts::rowDone());
    QCOMPARE(list->topLevelItem(1)->text(4), QStringLiteral("完成"));
    QCOMPARE(list->topLevelItem(0)->text(4), QStringLiteral("未下载"));
    state.setRowChecked(0, false);
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Unchecked);

    state.clearRows();
    QCOMPARE(list->topLevelItemCount(), 0);
    state.appendRow(program);
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("bin\\quelmar.exe"));
}

void WindowTest::tickWritesBack()
{
    const auto form = openWindow();
    FormState& state = form->updater().form();
    au::DownloadRow row;
    row.caption = "a.dll";
    state.appendRow(row);
    row.caption = "b.dll";
    state.appendRow(row);

    // The user unticks the second row with the keyboard, as with a click on its box.
    form->ListView1->setFocus();
    form->ListView1->setCurrentItem(form->ListView1->topLevelItem(1));
    QTest::keyClick(form->ListView1, Qt::Key_Space);
    QCOMPARE(form->ListView1->topLevelItem(1)->checkState(0), Qt::Unchecked);
    QVERIFY(state.downloadRows()[0].checked);
    QVERIFY(!state.downloadRows()[1].checked);

    QTest::keyClick(form->ListView1, Qt::Key_Space);
    QVERIFY(state.downloadRows()[1].checked);
}

void WindowTest::progress_data()
{
    QTest::addColumn<qint64>("maximum");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<double>("share");
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    QTest::newRow("start") << qint64(100) << qint64(0) << 0.0;
    QTest::newRow("half") << qint64(200) << qint64(100) << 0.5;
    QTest::newRow("at the int limit") << intMax << intMax << 1.0;
    QTest::newRow("past the int limit") << intMax + 1 << (intMax + 1) / 2 << 0.5;
    QTest::newRow("5 GB, a fifth") << qint64(5'000'000'000) << qint64(1'000'000'000) << 0.2;
    QTest::newRow("5 GB, done") << qint64(5'000'000'000) << qint64(5'000'000'000) << 1.0;
    QTest::newRow("empty range") << qint64(0) << qint64(0) << 0.0;
}

void WindowTest::progress()
{
    QFETCH(qint64, maximum);
    QFETCH(qint64, position);
    QFETCH(double, share);
    const auto form = openWindow();
    FormState& state = form->updater().form();
    state.setFileProgress({maximum, position});
    state.setOverallProgress({maximum, position});
    for (const QProgressBar* bar : {form->ProgressBar1, form->ProgressBar2}) {
        QVERIFY(bar->maximum() > bar->minimum());
        QVERIFY(qAbs(shownShare(bar) - share) < 1e-6);
    }
}

void WindowTest::remoteRowsFollowTheState()
{
    const auto form = openWindow();
    form->updater().form().setRemoteRows({
        {"10.ini", QStringLiteral("120"), QStringLiteral("2024/1/2"), au::texts::kindFile(), 1},
        {gbk(u"旧版"), QStringLiteral("0"), QStringLiteral("2023/5/6"), au::texts::kindFolder(), 0},
    });
    const QTreeWidget* list = form->lvRemote;
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(rowTexts(list, 0), (QStringList{QStringLiteral("10.ini"), QStringLiteral("120"),
                                             QStringLiteral("2024/1/2"), QStringLiteral("文件")}));
    QCOMPARE(rowTexts(list, 1), (QStringList{QStringLiteral("旧版"), QStringLiteral("0"), QStringLiteral("2023/5/6"),
                                             QStringLiteral("目录")}));
    QCOMPARE(Qt::Alignment(list->topLevelItem(0)->textAlignment(1)) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    form->updater().form().setRemoteRows({});
    QCOMPARE(list->topLevelItemCount(), 0);
}

void WindowTest::unguardedFailureShowsFailureBox()
{
    const auto form = openWindow();
    // The test window has no install step, and the download ends in a failure that nothing catches.
    form->Button2Click(form->Button2);
    QCOMPARE(m_prompts->failures.size(), 1);
    QVERIFY(!m_prompts->failures[0].isEmpty());
    QVERIFY(form->isVisible());
    // The program goes on: the window still closes normally.
    QVERIFY(form->close());
    QCOMPARE(m_prompts->failures.size(), 1);
}

void WindowTest::realCheck()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    writeProduct(serverRoot.path());
    au::test::FtpServer server(serverRoot.path());
    au::test::MariaDbServer& mariadb = au::test::MariaDbServer::shared();
    const QByteArray database = mariadb.createDatabase();

    m_deployment.ftpPort = server.port();
    m_deployment.ftpUser = server.options().user;
    m_deployment.ftpPassword = server.options().password;
    au::test::writeFile(davazire(),
                        "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\n"
                        "client_version=7\r\ndatabase_version=1\r\ndatapw=0\r\n"
                        "server=127.0.0.1\r\nport=" +
                            QByteArray::number(mariadb.port()) + "\r\ndatabase=" + database +
                            "\r\nuser=" + au::test::MariaDbServer::user() + "\r\npw=" +
                            au::ScrambleText(au::test::MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");
    const auto form = openWindow();

    QCOMPARE(form->Label8->text(), QStringLiteral("7"));
    QCOMPARE(form->Label10->text(), QStringLiteral("8"));
    QCOMPARE(form->Label12->text(), QStringLiteral("1"));
    QCOMPARE(form->Label14->text(), QStringLiteral("5"));
    QCOMPARE(form->CurrentDirEdit->text(), QStringLiteral("/product/"));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("版本 8 更新内容：\n修正了报表打印。\n"));
    QVERIFY(form->CheckBox1->isChecked());
    QCOMPARE(form->StatusBar1->currentMessage(), QStringLiteral("就绪...  （数据库已连通...）"));

    const QTreeWidget* list = form->ListView1;
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(rowTexts(list, 0),
             (QStringList{QStringLiteral("bin\\quelmar.exe"), QStringLiteral("BIN"), QStringLiteral("1024"),
                          QStringLiteral("2024-01-02"), QStringLiteral("未下载")}));
    QCOMPARE(rowTexts(list, 1),
             (QStringList{QStringLiteral("reports/月报.rpt"), QStringLiteral("reports"), QStringLiteral("20"),
                          QStringLiteral("2024-01-03"), QStringLiteral("未下载")}));
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Checked);
    QVERIFY(form->Button2->isEnabled());
    QVERIFY(!form->Button1->isEnabled());
    QCOMPARE(form->lvRemote->topLevelItemCount(), 2);
    QCOMPARE(form->lvRemote->topLevelItem(1)->text(0), QStringLiteral("8.ini"));

    QVERIFY(QFileInfo(m_appDir->filePath(QStringLiteral("Update/reports"))).isDir());
    QVERIFY(!QFileInfo::exists(m_appDir->filePath(QStringLiteral("Update/bin"))));
    QCOMPARE(QDir(m_appDir->filePath(QStringLiteral("Update/nowlog"))).entryList(QDir::Files),
             QStringList{QStringLiteral("8.ini")});
    QVERIFY(m_prompts->questions.isEmpty());
    QVERIFY(m_prompts->failures.isEmpty());
    mariadb.dropDatabase(database);
}

void WindowTest::closeDuringCheck()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    writeProduct(serverRoot.path());
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.ftpUser = server.options().user;
    m_deployment.ftpPassword = server.options().password;
    // Version 8 is installed: the check finds nothing to do, so Button1 is enabled for a second check.
    // The update key is missing, so the default host is used and the close writes it.
    au::test::writeFile(davazire(), "[qmdatacont]\r\nproductdir=/product/\r\nclient_version=8\r\ndatapw=1\r\n"
                                    "server=127.0.0.1\r\nport=" +
                                        QByteArray::number(closedPort()) + "\r\n");
    const auto form = openWindow();
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::upToDate());
    QVERIFY(form->Button1->isEnabled());
    server.clearTranscript();

    // The close arrives while the second check waits for the server.
    bool closed = false;
    bool checkWasRunning = false;
    QByteArray settingsAtClose;
    bool armed = false;
    connect(&form->updater().form(), &FormState::changed, form.get(), [&](FormState::Control control) {
        if (control != FormState::Control::StatusBar1 || armed ||
            form->updater().form().statusText() != au::texts::checking()) {
            return;
        }
        armed = true;
        QTimer::singleShot(0, form.get(), [&] {
            checkWasRunning = !form->Button1->isEnabled();
            closed = form->close();
            settingsAtClose = au::test::readFile(davazire());
        });
    });
    m_prompts->answers = {true};
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    QVERIFY(armed);
    QVERIFY(closed);
    QVERIFY(checkWasRunning);
    QVERIFY(!form->isVisible());
    QVERIFY(settingsAtClose.contains("update=127.0.0.1"));
    QCOMPARE(m_prompts->questions, QStringList{au::texts::disconnectQuestion()});
    // The running check still went on to its end.
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::upToDate());
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(server.transcript().contains("RETR /product/version.ini"));
    QVERIFY(m_prompts->failures.isEmpty());
}

void WindowTest::installWindow()
{
    const au::Tfrmupload frmupload(appDir(), m_prompts.get());
    QCOMPARE(frmupload.windowTitle(), QStringLiteral("软件升级"));
    QCOMPARE(frmupload.size(), QSize(311, 154));
    QVERIFY(!frmupload.isVisible());
    QVERIFY(frmupload.Animate1 != nullptr);
    QCOMPARE(frmupload.Animate1->objectName(), QStringLiteral("Animate1"));
}

void WindowTest::installUpdateEndsTheProgram()
{
    au::test::writeFile(m_appDir->filePath(QStringLiteral("Update/reports/a.rpt")), "new report");
    au::test::writeFile(m_appDir->filePath(QStringLiteral("Version.ini")),
                        "[qmdatacont]\r\nclient_version=9\r\ndatabase_version=4\r\n");
    au::test::writeFile(davazire(), "[qmdatacont]\r\nclient_version=7\r\ndatabase_version=1\r\n");
    au::Tfrmupload frmupload(appDir(), m_prompts.get());

    // The step asks the program to end; that takes effect once control is back in the message loop.
    bool installed = false;
    QTimer::singleShot(0, &frmupload, [&] { installed = frmupload.InstallUpdate(); });
    QTimer::singleShot(std::chrono::minutes(2), &frmupload, [] { QCoreApplication::exit(99); }); // a hang guard only
    QCOMPARE(QCoreApplication::exec(), 0);

    QVERIFY(installed);
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("reports/a.rpt"))), QByteArray("new report"));
    QVERIFY(!QFileInfo::exists(m_appDir->filePath(QStringLiteral("Update/reports/a.rpt"))));
    const au::IniFile ini(davazire());
    QCOMPARE(ini.readInteger("qmdatacont", "client_version", 0), 9);
    QCOMPARE(ini.readInteger("qmdatacont", "database_version", 0), 4);
    QVERIFY(m_prompts->messages.isEmpty());
}

void WindowTest::downloadButtonInstallsTheUpdate()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const au::test::ProductFolder product(serverRoot.path() + QStringLiteral("/product"));
    product.version(8, 1);
    product.file("bin/quelmar.exe", "version 8 of the program");
    product.file("reports/readme.txt", "monthly reports");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}, {"reports/readme.txt", "reports"}});
    const auto key = au::verify::minisign::SecretKey::generate();
    product.sign(key);
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = key.publicKey().base64();
    au::test::writeFile(davazire(), "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=7\r\n"
                                    "datapw=0\r\nserver=127.0.0.1\r\nport=" +
                                        QByteArray::number(closedPort()) + "\r\n");
    au::test::writeFile(m_appDir->filePath(QStringLiteral("quelmar.exe")), "version 7 of the program");

    const auto form = openWindow();
    au::Tfrmupload frmupload(appDir(), m_prompts.get());
    form->updater().setInstallStep(&frmupload.installStep());
    QVERIFY(form->Button2->isEnabled());

    // The click runs inside the message loop, as a person's click does; the install step then ends it.
    QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
    QTimer::singleShot(std::chrono::minutes(2), form.get(), [] { QCoreApplication::exit(99); }); // a hang guard only
    QCOMPARE(QCoreApplication::exec(), 0);

    QCOMPARE(rowTexts(form->ListView1, 0).last(), QStringLiteral("完成"));
    QCOMPARE(rowTexts(form->ListView1, 1).last(), QStringLiteral("完成"));
    QVERIFY(!form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    QCOMPARE(form->StatusBar1->currentMessage(), QStringLiteral("就绪..."));
    QCOMPARE(form->ProgressBar2->value(), 0);
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("quelmar.exe"))),
             QByteArray("version 8 of the program"));
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("reports/readme.txt"))), QByteArray("monthly reports"));
    QCOMPARE(au::IniFile(davazire()).readInteger("qmdatacont", "client_version", 0), 8);
    QVERIFY(m_prompts->messages.isEmpty());
    QVERIFY(m_prompts->failures.isEmpty());
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
