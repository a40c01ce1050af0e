/*
 * Opens the updater window and compares its look and behaviour with values written out in the
 * tests. Most tests call openWindow() themselves and look at one aspect; fixedTexts() opens no
 * window and only compares strings. Where a test has a data table, the table names a control and
 * the test looks it up by that object name, so the names are what ties tables, tests and window
 * together. The later tests reach the logic through form->updater().form(): they change the
 * FormState and expect the widgets to show it on the next line, with no event loop run in between.
 * One test goes the other way and expects a key press in the list to arrive in the state.
 */
#include "app/bitmap_button.h"
#include "common/gbk_text.h"
#include "update/form/form_state.h"
#include "update/form/ui_texts.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QDir>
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
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <limits>
#include <memory>

using au::FormState;
using au::test::gbk;
using au::test::rowTexts;
using au::test::shownShare;
using au::test::shownText;

// The window as the design draws it: its controls by name, captions, geometry, fonts, columns, tab
// order, and how each control shows the state of the logic. No server is involved.
class WindowLayoutTest : public QObject, private au::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each row of a data table, so
    // the fixture is prepared anew for every row.
    void init() { setUpWindow(); }

    // Qt Test finds the private slots through the meta-object and runs them in the order declared
    // here. A slot ending in _data is not a test: it fills the table for the slot that has the
    // same name without the ending, so the two names must change together.
    void controlsAreFoundByName();
    void fixedTexts_data();
    void fixedTexts();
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
    void rowsFollowTheState();
    void tickWritesBack();
    void progress_data();
    void progress();
    void remoteRowsFollowTheState();
};

// Ties the form's public members to their object names. The data-driven tests reach the controls
// by name alone, so this test shows that such a lookup gives the same widget the member points to.
void WindowLayoutTest::controlsAreFoundByName()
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
    // The null check comes first because objectName() on a null member would crash the run instead
    // of naming the control. The last comparison also fails when a second widget carries the same
    // name and is found before the member.
    for (const auto& [member, name] : members) {
        QVERIFY2(member != nullptr, name);
        QCOMPARE(member->objectName(), QLatin1String(name));
        QCOMPARE(form->findChild<QWidget*>(QLatin1String(name)), member);
    }
}

// Every fixed text the window, the command line and the log share, against the literal bytes the site
// sees: a text changed in one place is caught here, where the tests that compare a text with itself
// cannot catch it.
void WindowLayoutTest::fixedTexts_data()
{
    // The columns are filled by position, so their order here must match the order of the values
    // streamed in the lambda below.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");
    // The literal is read as UTF-8, so this source has to stay saved in that encoding. The row's
    // name is what a failure report shows.
    const auto row = [](const char* name, const QString& text, const char* literal) {
        QTest::newRow(name) << text << QString::fromUtf8(literal);
    };
    row("ready", au::texts::ready(), "就绪...");
    row("checking", au::texts::checking(), "检测升级文件...");
    row("disconnectQuestion", au::texts::disconnectQuestion(), "断开当前连接吗？");
    row("transferInProgress", au::texts::transferInProgress(), "正在传送文件，请稍候！");
    row("connected", au::texts::connected(), "连接服务器成功");
    row("checkFailed", au::texts::checkFailed(), "不能连接服务器，检测升级文件失败!");
    row("upToDate", au::texts::upToDate(), "已是最新版本！没有升级文件!");
    row("analysing", au::texts::analysing(), "分析升级文件...");
    row("downloading", au::texts::downloading(), "正在下载升级文件...");
    // The comparison is exact: both spaces after the dots and the full-width brackets count. The
    // next text has an ASCII comma between full-width brackets, which has to stay as it is too.
    row("databaseReachable", au::texts::databaseReachable(), "就绪...  （数据库已连通...）");
    row("databaseUnreachable", au::texts::databaseUnreachable(), "就绪...  （数据没有连通,如有数据库脚本没法更新...）");
    row("releaseRefused", au::texts::releaseRefused(), "升级文件未通过验证，没有做任何更改!");
    row("anotherUpdaterRunning", au::texts::anotherUpdaterRunning(), "另一个升级程序正在运行，请等它结束后再试!");
    // The spaces at both ends belong to the text; trimming either one fails this row.
    row("downloadSpeedPrefix", au::texts::downloadSpeedPrefix(), " 下载速度 ");
    row("noVersion", au::texts::noVersion(), "--");
    row("releaseNotesPlaceholder", au::texts::releaseNotesPlaceholder(), "软件更新内容");
    row("rowNotDownloaded", au::texts::rowNotDownloaded(), "未下载");
    row("rowDownloading", au::texts::rowDownloading(), "下载中");
    row("rowDone", au::texts::rowDone(), "完成");
    row("rowFailed", au::texts::rowFailed(), "失败");
    row("kindFolder", au::texts::kindFolder(), "目录");
    row("kindFile", au::texts::kindFile(), "文件");
    row("kindSymbolicLink", au::texts::kindSymbolicLink(), "符号链接");
}

void WindowLayoutTest::fixedTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, literal);
    // Once this has passed, text and literal are equal, so the round trip below can be measured
    // against the literal as well.
    QCOMPARE(text, literal);
    // The window shows them in GB2312: each must survive the round trip unchanged.
    QCOMPARE(au::decodeGbk(au::encodeGbk(text)), literal);
}

void WindowLayoutTest::captions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    // The name serves twice: as the row's tag in a report and as the object name that captions()
    // looks up.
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
    // The four value labels start as "--", the same characters that fixedTexts_data() expects of
    // noVersion(). A change of that placeholder has to be made in both tables.
    row("Label8", QStringLiteral("--"));
    row("Label9", QStringLiteral("升级到"));
    row("Label10", QStringLiteral("--"));
    row("Label11", QStringLiteral("数据本地版本"));
    row("Label12", QStringLiteral("--"));
    row("Label13", QStringLiteral("升级到"));
    row("Label14", QStringLiteral("--"));
    // The '&' is part of the expected caption. It makes the letter after it the button's shortcut,
    // here Alt+C, so a changed or lost letter fails the row even if the rest of the caption is
    // right.
    row("Button1", QStringLiteral("检测(&C)"));
    row("Button2", QStringLiteral("确定下载更新(&D)"));
    row("Button3", QStringLiteral("关闭(&X)"));
    row("Memo2", QStringLiteral("软件更新内容"));
    // A null QString compares equal to an empty one, so this row asks for a control that shows no
    // text.
    row("Memo1", QString());
    row("BitBtn2", QStringLiteral("下log 目录到 nowlog"));
    row("Button4", QStringLiteral("列出要下的文件"));
    row("Edit1", QString());
    row("Label5", QStringLiteral("（此地址可以修改）"));
    row("Label6", QStringLiteral("执行主程序"));
}

void WindowLayoutTest::captions()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    const auto form = openWindow();
    const auto* control = form->findChild<QWidget*>(name);
    // findChild() gives null for a misspelt or missing name. QVERIFY then leaves the test
    // function, so the lines below never use a null pointer; the other tests that look up by name
    // rely on the same step.
    QVERIFY(control != nullptr);
    QCOMPARE(shownText(control), caption);
}

void WindowLayoutTest::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    // The four numbers are x, y, width and height, not two corners: ProgressBar1 at {120, 257,
    // 575, 16} covers the rows 257 to 272, and Label3 begins at 273.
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
    // The stacked parts add up to the window size that windowFrame() expects: Panel1 is 360 high,
    // Memo2 starts at 360 and is 103 high, StatusBar1 starts at 463 and is 19 high, and 463 + 19 =
    // 482. A new height for one of them moves the ones below it and the window's own size.
    row("Memo2", {0, 360, 754, 103});
    row("StatusBar1", {0, 463, 754, 19});
}

void WindowLayoutTest::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    const auto form = openWindow();
    const auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    // geometry() is relative to the parent widget. The numbers in the table are window coordinates
    // only while the control sits directly on the form, so the parent is checked before the
    // rectangle.
    QCOMPARE(control->parentWidget(), form.get());
    QCOMPARE(control->geometry(), rect);
}

// Labels have a table of their own with a position only, because their width and height follow
// from the caption and the font in use and cannot be fixed as numbers here.
void WindowLayoutTest::labelPositions_data()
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
    // The value labels sit three pixels higher than the captions beside them, 309 against 312 and
    // 333 against 336. They are drawn with 16-pixel letters, the captions with 12-pixel ones, as
    // fontsAndColours() checks.
    row("Label8", {304, 309});
    row("Label9", {352, 312});
    row("Label10", {408, 309});
    row("Label11", {216, 336});
    row("Label12", {304, 333});
    row("Label13", {352, 336});
    row("Label14", {408, 333});
}

void WindowLayoutTest::labelPositions()
{
    QFETCH(QString, name);
    QFETCH(QPoint, position);
    const auto form = openWindow();
    const auto* label = form->findChild<QLabel*>(name);
    QVERIFY(label != nullptr);
    QCOMPARE(label->pos(), position);
    // A label sizes itself to its caption, as the product's labels do.
    QVERIFY(label->width() >= label->sizeHint().width());
    // At least the hint, not exactly the hint: a label larger than its caption still shows all of
    // it, while a smaller one would cut it.
    QVERIFY(label->height() >= label->sizeHint().height());
}

void WindowLayoutTest::captionsFit_data()
{
    QTest::addColumn<QString>("name");
    // These are buttons and check boxes whose sizes geometry_data() fixes, so they cannot grow
    // when a font draws wider than expected.
    for (const char* name : {"Button1", "Button2", "Button3", "CheckBox1", "CheckBox2"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void WindowLayoutTest::captionsFit()
{
    QFETCH(QString, name);
    const auto form = openWindow();
    const auto* control = form->findChild<QAbstractButton*>(name);
    QVERIFY(control != nullptr);
    QString caption = control->text();
    // The '&' marks the shortcut letter and is not drawn; left in, it would add its own width to
    // the measured caption.
    caption.remove(QLatin1Char('&'));
    // The caption and, for a check box, its box must fit the fixed size, or the caption is cut off.
    const int needed = qobject_cast<const QCheckBox*>(control) != nullptr
                           ? control->sizeHint().width()
                           : control->fontMetrics().horizontalAdvance(caption) + 4;
    // A check box is measured by its size hint, which includes the box itself. For a push button
    // it is the drawn text plus 4 pixels, so Button1, 82 pixels wide, has room for a text of at
    // most 78, and Button2, 129 wide, for one of 125.
    QVERIFY2(needed <= control->width(), qPrintable(QStringLiteral("%1 needs %2 pixels").arg(name).arg(needed)));
    // The check boxes set the tightest limit: they are 17 pixels high, so a font with taller lines
    // fails here even if its text is narrow enough.
    QVERIFY(control->fontMetrics().height() <= control->height());
}

void WindowLayoutTest::windowFrame()
{
    const auto form = openWindow();
    QCOMPARE(form->windowTitle(), QStringLiteral("Quelmar软件升级..."));
    QCOMPARE(form->size(), QSize(754, 482));
    // Equal minimum and maximum sizes are what keep the user from resizing the window, which the
    // fixed positions of the controls depend on.
    QCOMPARE(form->minimumSize(), QSize(754, 482));
    QCOMPARE(form->maximumSize(), QSize(754, 482));
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Centred up to the window frame, whose size is known only once the window is shown.
    const QPoint offCentre = form->geometry().center() - form->screen()->availableGeometry().center();
    // frameGeometry() includes the title bar and borders, size() does not, so the difference is
    // the whole frame. A window centred together with a 30-pixel title bar has its inner centre 15
    // pixels low, which is within the 30 allowed. Where the platform draws no frame the difference
    // is 0 and the centres must match exactly.
    const QSize frame = form->frameGeometry().size() - form->size();
    QVERIFY2(qAbs(offCentre.x()) <= frame.width() && qAbs(offCentre.y()) <= frame.height(),
             "the window is centred on the desktop");
}

void WindowLayoutTest::initialStates()
{
    const auto form = openWindow();
    QVERIFY(form->Button1->isEnabled());
    // Button2 starts the download, and at this point the list below holds no row to download.
    QVERIFY(!form->Button2->isEnabled());
    QVERIFY(form->Button3->isEnabled());
    QVERIFY(!form->CheckBox1->isChecked());
    QVERIFY(!form->CheckBox1->isEnabled());
    QVERIFY(form->CheckBox2->isChecked()); // no Davazire.inf: datapw reads "1"
    QVERIFY(!form->CheckBox2->isEnabled());
    // Read-only is not disabled: the field still takes the focus, and tabOrder() expects the Tab
    // key to stop here and at CurrentDirEdit.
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
    // A size grip would offer a resize that the equal minimum and maximum sizes rule out.
    QVERIFY(!form->StatusBar1->isSizeGripEnabled());
}

void WindowLayoutTest::fontsAndColours()
{
    const auto form = openWindow();
    const QFont font = form->font();
    // pixelSize() is -1 for a font whose size was set in points, so this also proves that the size
    // is set in pixels. With a point size the text would grow with the screen's resolution while
    // the controls keep their fixed pixel sizes.
    QCOMPARE(font.pixelSize(), 12);
    // value(0) gives an empty string for an empty list, so a font without families fails the
    // comparison instead of crashing.
    QCOMPARE(font.families().value(0), QStringLiteral("SimSun"));
    QVERIFY(font.families().contains(QStringLiteral("宋体")));
    // Whatever is installed, the window draws with one of its CJK fonts, not with a font that has no
    // Chinese glyphs.
    const QString drawnWith = QFontInfo(form->Label1->font()).family();
    // QFont holds only what was asked for; QFontInfo tells which font the system matched. A family
    // outside the asked list means that a fallback was taken.
    QVERIFY2(font.families().contains(drawnWith), qPrintable(drawnWith));
    QCOMPARE(form->Label1->font().pixelSize(), 12);

    for (QLabel* label : {form->Label8, form->Label10, form->Label12, form->Label14}) {
        QCOMPARE(label->font().pixelSize(), 16);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::red));
        // The style must honour the colour: some pixel of the drawn "--" is red.
        const QImage image = label->grab().toImage();
        // The search ends at the first red pixel; both loops test the flag because leaving the
        // inner one would not stop the outer.
        bool red = false;
        for (int y = 0; y < image.height() && !red; ++y) {
            for (int x = 0; x < image.width() && !red; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Red must exceed green by more than 100, with green and blue equal. Pure red
                // (255, 0, 0) gives 255; an edge pixel half covered on a grey of 240 is about
                // (247, 120, 120), gives 127 and counts too. Black text and a grey background give
                // 0.
                red = pixel.red() - pixel.green() > 100 && pixel.green() == pixel.blue();
            }
        }
        QVERIFY2(red, qPrintable(label->objectName()));
    }
    // Label5 is one of the hidden controls, so its palette is checked and not its drawn pixels.
    QCOMPARE(form->Label5->palette().color(QPalette::WindowText), QColor(Qt::red));
    QCOMPARE(form->Label4->palette().color(QPalette::WindowText), QColor(Qt::black));

    QCOMPARE(form->Memo2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The policy keeps the bar in view even while the text is short enough to need no scrolling.
    QVERIFY(form->Memo2->verticalScrollBar()->isVisible());
    const QImage memo = form->Memo2->viewport()->grab().toImage();
    // The sample lies in the bottom right corner of the viewport, away from the short text at the
    // top, so it shows the background alone.
    QCOMPARE(memo.pixelColor(memo.width() - 3, memo.height() - 3), QColor(236, 240, 240));
}

void WindowLayoutTest::bitmapButtons_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"Button1", "Button2", "Button3", "Button4"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

// Checks how a button is painted at rest and, where it can be used, under the mouse pointer.
void WindowLayoutTest::bitmapButtons()
{
    QFETCH(QString, name);
    const auto form = openWindow();
    // The lookup also tests the type: a control with this name that is not a BitmapButton gives
    // null.
    auto* button = form->findChild<au::BitmapButton*>(name);
    QVERIFY(button != nullptr);
    // The mouse moves below are sent to the window, so it has to be on the screen before they can
    // have an effect.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // The face is sampled beside the caption, which is centred.
    const auto face = [button] { return button->grab().toImage().pixelColor(3, button->height() / 2); };
    const QImage image = button->grab().toImage();
    // The frame is sampled halfway along the left and the top edge, which keeps the corners out of
    // the test.
    QCOMPARE(image.pixelColor(0, button->height() / 2), au::BitmapButton::frameColor());
    QCOMPARE(image.pixelColor(button->width() / 2, 0), au::BitmapButton::frameColor());
    QCOMPARE(face(), au::BitmapButton::faceColor());
    // In a newly opened window Button2 is disabled and Button4 hidden, so this part runs for
    // Button1 and Button3 only. The other two are checked at rest.
    if (button->isEnabled() && button->isVisible()) {
        QTest::mouseMove(button);
        QVERIFY(button->underMouse());
        QCOMPARE(face(), au::BitmapButton::hotColor());
        // Moving on to Panel1 takes the pointer off the button. face() grabs a new image at each
        // call, so this shows that the button was repainted and did not keep its hot colour.
        QTest::mouseMove(form->Panel1);
        QCOMPARE(face(), au::BitmapButton::faceColor());
    }
}

void WindowLayoutTest::listView1Columns()
{
    const auto form = openWindow();
    const QTreeWidget* list = form->ListView1;
    QCOMPARE(list->columnCount(), 5);
    const QStringList captions{QStringLiteral("文件名"), QStringLiteral("文件夹"), QStringLiteral("大小"),
                               QStringLiteral("日期"), QStringLiteral("状态")};
    // The column numbers matter beyond this test: column 4, the status, is the one
    // rowsFollowTheState() reads for texts and tool tips.
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(list->headerItem()->text(column), captions[column]);
    }
    const QHeaderView* header = list->header();
    QCOMPARE(header->sectionSize(0), 150);
    QCOMPARE(header->sectionSize(1), 80);
    QCOMPARE(header->sectionSize(2), 120);
    QCOMPARE(header->sectionSize(4), 60);
    // The date column gets what the other four leave: 150 + 80 + 120 + 60 = 410, so a viewport 574
    // pixels wide leaves 164. It is computed from the viewport because the border around it
    // depends on the style.
    QCOMPARE(header->sectionSize(3), list->viewport()->width() - 150 - 80 - 120 - 60);
    // The line above would also accept a tiny remainder; this one makes sure that there is room
    // for a date.
    QVERIFY(header->sectionSize(3) > 100);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    // The rows are flat, so no space is kept at the left for the arrows that open a branch.
    QVERIFY(!list->rootIsDecorated());
}

void WindowLayoutTest::lvRemoteColumns()
{
    const auto form = openWindow();
    // This list is hidden in the window, but its columns are set up all the same and can be read
    // without showing it.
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
    // An alignment combines a horizontal and a vertical flag. The mask drops the vertical one, so
    // only the right alignment of the size column is compared.
    QCOMPARE(Qt::Alignment(list->headerItem()->textAlignment(1)) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    QVERIFY(!list->header()->sectionsClickable());
}

void WindowLayoutTest::hiddenControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("visible");
    // The names here and in the loop below make up the 34 controls that controlsAreFoundByName()
    // lists, 8 hidden and 26 visible. A new control belongs in that list and in one of these two.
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

void WindowLayoutTest::hiddenControls()
{
    QFETCH(QString, name);
    QFETCH(bool, visible);
    const auto form = openWindow();
    const auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    // isVisible() is true only if the control and all its parents are shown, so the rows that
    // expect true also need openWindow() to have shown the window.
    QCOMPARE(control->isVisible(), visible);
}

void WindowLayoutTest::tabOrder()
{
    const auto form = openWindow();
    // The expected order includes hidden and disabled controls, because the focus chain keeps
    // them; only the Tab key leaves them out, which the second half of the test checks.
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
    // The focus chain is a ring, so the walk ends when it is back at Button1. The limit of 1000
    // steps ends it as well if the ring never returns there, and the comparison below then judges
    // what was found.
    for (int steps = 0; steps < 1000; ++steps) {
        // A name is recorded at its first visit only, so a part that repeats a name cannot shift
        // the order.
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
    // From Button3 the chain leads to ProgressBar1 and ProgressBar2, which take no focus, and then
    // to ListView1. The next Tab skips Panel1 and stops at Edit2. The last one skips Edit1, both
    // check boxes and lvRemote and stops at CurrentDirEdit.
    QTest::keyClick(form->Button3, Qt::Key_Tab);
    // The form's own focusWidget() is asked and not the application's, because it answers even
    // when the desktop has not made the window active.
    QCOMPARE(form->focusWidget(), form->ListView1);
    QTest::keyClick(form->ListView1, Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), form->Edit2);
    QTest::keyClick(form->Edit2, Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), form->CurrentDirEdit);
}

void WindowLayoutTest::rowsFollowTheState()
{
    const auto form = openWindow();
    // This is a reference to the form's live state, the one the window listens to; a copy would
    // leave the widgets unchanged.
    FormState& state = form->updater().form();
    au::DownloadRow report;
    // The two rows differ on purpose. This one has GBK bytes in its caption and date, which the
    // list must show decoded, and leaves checked at its default, which is expected to be ticked.
    // The other one is plain ASCII, unticked, and keeps its backslash.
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
                          QStringLiteral("2024年1月3日"), au::texts::rowNotDownloaded()}));
    QCOMPARE(rowTexts(list, 1),
             (QStringList{QStringLiteral("bin\\quelmar.exe"), QStringLiteral("BIN"), QStringLiteral("1024"),
                          QStringLiteral("2024-01-02"), au::texts::rowNotDownloaded()}));
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
    QVERIFY(list->topLevelItem(0)->flags().testFlag(Qt::ItemIsUserCheckable));

    // The index is the row's place in the order of appending, starting at 0. The other row is read
    // as well, to show that only row 1 changed.
    state.setRowStatus(1, au::texts::rowDone());
    QCOMPARE(list->topLevelItem(1)->text(4), au::texts::rowDone());
    QCOMPARE(list->topLevelItem(0)->text(4), au::texts::rowNotDownloaded());
    QCOMPARE(list->topLevelItem(1)->toolTip(4), QString());
    // A failed row's cell says "失败" as before; its reason is the cell's tool tip, until the next status.
    const QString reason = QStringLiteral("bin/quelmar.exe does not match its digest in the signed digest list");
    state.setRowStatus(1, au::texts::rowFailed(), reason);
    QCOMPARE(rowTexts(list, 1).last(), au::texts::rowFailed());
    QCOMPARE(list->topLevelItem(1)->toolTip(4), reason);
    // The reason belongs to the status cell alone; the file name's cell stays without a tip.
    QCOMPARE(list->topLevelItem(1)->toolTip(0), QString());
    state.setRowStatus(1, au::texts::rowDownloading());
    QCOMPARE(list->topLevelItem(1)->toolTip(4), QString());
    state.setRowChecked(0, false);
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Unchecked);

    // After clearing, the numbering starts again: the next appended row must appear as item 0,
    // with nothing left of the earlier two.
    state.clearRows();
    QCOMPARE(list->topLevelItemCount(), 0);
    state.appendRow(program);
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("bin\\quelmar.exe"));
}

void WindowLayoutTest::tickWritesBack()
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
    // The space key acts on the current item, so the second row has to be made current before the
    // key is sent.
    form->ListView1->setCurrentItem(form->ListView1->topLevelItem(1));
    QTest::keyClick(form->ListView1, Qt::Key_Space);
    QCOMPARE(form->ListView1->topLevelItem(1)->checkState(0), Qt::Unchecked);
    // The first row is checked too: a tick written back to the wrong index would show here.
    QVERIFY(state.downloadRows()[0].checked);
    QVERIFY(!state.downloadRows()[1].checked);

    // A second press ticks the row again, so both directions of the change are seen to reach the
    // state.
    QTest::keyClick(form->ListView1, Qt::Key_Space);
    QVERIFY(state.downloadRows()[1].checked);
}

void WindowLayoutTest::progress_data()
{
    QTest::addColumn<qint64>("maximum");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<double>("share");
    // QProgressBar counts in int, while the sizes here are qint64. The constant is a qint64 as
    // well, so intMax + 1 below is 2147483648 and does not overflow; half of it is 1073741824, a
    // share of exactly 0.5.
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    // The values are written as qint64 because Qt Test requires the exact type of the column; a
    // plain int would be rejected when the table is built.
    QTest::newRow("start") << qint64(100) << qint64(0) << 0.0;
    QTest::newRow("half") << qint64(200) << qint64(100) << 0.5;
    QTest::newRow("at the int limit") << intMax << intMax << 1.0;
    QTest::newRow("past the int limit") << intMax + 1 << (intMax + 1) / 2 << 0.5;
    QTest::newRow("5 GB, a fifth") << qint64(5'000'000'000) << qint64(1'000'000'000) << 0.2;
    QTest::newRow("5 GB, done") << qint64(5'000'000'000) << qint64(5'000'000'000) << 1.0;
    // With a maximum of 0 there is nothing to divide by; the bar must stand at the start.
    QTest::newRow("empty range") << qint64(0) << qint64(0) << 0.0;
}

void WindowLayoutTest::progress()
{
    QFETCH(qint64, maximum);
    QFETCH(qint64, position);
    QFETCH(double, share);
    const auto form = openWindow();
    FormState& state = form->updater().form();
    // The maximum comes first and the position second. Both have the same type, so the compiler
    // would not notice them swapped.
    state.setFileProgress({maximum, position});
    state.setOverallProgress({maximum, position});
    for (const QProgressBar* bar : {form->ProgressBar1, form->ProgressBar2}) {
        // This has to hold for the row "empty range" too, where the maximum handed in is 0.
        QVERIFY(bar->maximum() > bar->minimum());
        // Values beyond the int limit cannot reach the bar as they are, and scaling them rounds. A
        // tolerance of 1e-6 accepts an error of one step on a scale of more than a million steps,
        // but not one of a whole percent.
        QVERIFY(qAbs(shownShare(bar) - share) < 1e-6);
    }
}

void WindowLayoutTest::remoteRowsFollowTheState()
{
    const auto form = openWindow();
    // The call hands over the complete list at once, unlike appendRow(). Names come as bytes, here
    // partly in GBK, the other texts as QString. The last number of each row appears in none of
    // the four cells compared below.
    form->updater().form().setRemoteRows({
        {"10.ini", QStringLiteral("120"), QStringLiteral("2024/1/2"), au::texts::kindFile(), 1},
        {gbk(u"旧版"), QStringLiteral("0"), QStringLiteral("2023/5/6"), au::texts::kindFolder(), 0},
    });
    const QTreeWidget* list = form->lvRemote;
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(rowTexts(list, 0), (QStringList{QStringLiteral("10.ini"), QStringLiteral("120"),
                                             QStringLiteral("2024/1/2"), au::texts::kindFile()}));
    QCOMPARE(rowTexts(list, 1), (QStringList{QStringLiteral("旧版"), QStringLiteral("0"), QStringLiteral("2023/5/6"),
                                             au::texts::kindFolder()}));
    QCOMPARE(Qt::Alignment(list->topLevelItem(0)->textAlignment(1)) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    // An empty list replaces the two rows and so clears the view.
    form->updater().form().setRemoteRows({});
    QCOMPARE(list->topLevelItemCount(), 0);
}

// The macro supplies main() with the application object that widgets need. The class is declared
// in a .cpp file, so its generated meta-object code has to be included after it, or the program
// does not link.
QTEST_MAIN(WindowLayoutTest)
#include "window_layout_test.moc"
