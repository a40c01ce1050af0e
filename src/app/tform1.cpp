#include "app/tform1.h"

#include "app/app_log.h"
#include "app/bitmap_button.h"
#include "app/message_box_prompts.h"
#include "app/panel_picture.h"
#include "common/error.h"
#include "common/gbk_text.h"
#include "common/log_file.h"
#include "common/masked_prompts.h"
#include "common/user_prompts.h"
#include "update/form/ui_texts.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScopedValueRollback>
#include <QScreen>
#include <QStatusBar>
#include <QTreeWidget>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace au {

namespace {

constexpr int kClientWidth = 754;
constexpr int kClientHeight = 482;

// The window's font is the product's SimSun; where it is missing, an installed CJK font draws the
// same captions rather than boxes.
QFont windowFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("NSimSun"),
                      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(12);
    return font;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top)
{
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLabel* makeVersionLabel(QWidget* parent, const char* name, int left, int top)
{
    QLabel* label = makeLabel(parent, name, QStringLiteral("--"), left, top);
    QFont font = label->font();
    font.setPixelSize(16);
    label->setFont(font);
    setTextColour(label, Qt::red);
    label->adjustSize();
    return label;
}

QLineEdit* makeReadOnlyEdit(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    edit->setGeometry(geometry);
    return edit;
}

QCheckBox* makeIndicator(QWidget* parent, const char* name, const QString& caption, const QRect& geometry)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(geometry);
    box->setEnabled(false);
    return box;
}

QProgressBar* makeProgressBar(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QLatin1String(name));
    bar->setGeometry(geometry);
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(0);
    return bar;
}

BitmapButton* makeButton(QWidget* parent, const char* name, const QString& caption, const QRect& geometry)
{
    auto* button = new BitmapButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    return button;
}

// The state counts in 64 bits, a progress bar in int: a larger range is shown in coarser steps, so that
// the bar still shows the right share of it. An empty range shows an empty bar, never the busy
// animation that a progress bar shows for a range of nothing.
void showProgress(QProgressBar* bar, const ProgressValue& value)
{
    constexpr std::int64_t limit = std::numeric_limits<int>::max();
    const std::int64_t maximum = std::max<std::int64_t>(value.maximum, 0);
    if (maximum == 0) {
        bar->setRange(0, 1);
        bar->setValue(0);
        return;
    }
    const std::int64_t position = std::clamp<std::int64_t>(value.position, 0, maximum);
    const std::int64_t divisor = maximum > limit ? maximum / limit + 1 : 1;
    bar->setRange(0, static_cast<int>(maximum / divisor));
    bar->setValue(static_cast<int>(position / divisor));
}

// The failure as the person at the screen reads it; the log gets the same reason code in English. A
// failure that carries a text made elsewhere (the settings' or the lock's refusal) was logged there.
QString failureText(const std::exception& failure)
{
    const auto* ours = dynamic_cast<const Failure*>(&failure);
    if (ours == nullptr || !ours->reasonCode().isEmpty()) {
        qCWarning(lcApp).noquote() << "failure box:" << codedMessageOf(failure).english();
    }
    return codedMessageOf(failure).shown();
}

} // namespace

TForm1::TForm1(UpdaterOptions options, QWidget* parent)
    : TForm1(std::move(options), QString(), parent)
{
}

TForm1::TForm1(UpdaterOptions options, QString settingsFailure, QWidget* parent)
    : TForm1(std::move(options), std::move(settingsFailure), texts::checkFailed(), parent)
{
}

TForm1::TForm1(UpdaterOptions options, QString startFailure, QString refusedStatus, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_settingsFailure(std::move(startFailure))
    , m_refusedStatus(std::move(refusedStatus))
{
    if (options.prompts == nullptr) {
        m_ownPrompts = std::make_unique<MessageBoxPrompts>(this);
        options.prompts = m_ownPrompts.get();
    }
    // Every box of the window and of the logic behind it shows reasons masked.
    m_maskedPrompts = std::make_unique<MaskedPrompts>(*options.prompts);
    options.prompts = m_maskedPrompts.get();
    m_prompts = options.prompts;
    m_updater = std::make_unique<Updater>(std::move(options));

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quelmar软件升级..."));
    setFont(windowFont());
    setFixedSize(kClientWidth, kClientHeight);
    if (const QScreen* desktop = screen()) {
        move(desktop->availableGeometry().center() - rect().center());
    }

    buildVisibleControls();
    buildHiddenControls();
    setTabOrderOfControls();
    showAll();
    connectEvents();

    FormCreate(this);
}

TForm1::~TForm1() = default;

void TForm1::buildVisibleControls()
{
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setGeometry(0, 0, 113, 360);
    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(panelPicture());
    Image1->setScaledContents(true);
    Image1->setGeometry(Panel1->contentsRect());

    Label4 = makeLabel(this, "Label4", QStringLiteral("网络上的升级列表信息文件"), 120, 7);
    setTextColour(Label4, Qt::black);
    Edit2 = makeReadOnlyEdit(this, "Edit2", {120, 21, 575, 20});
    CheckBox1 = makeIndicator(this, "CheckBox1", QStringLiteral("数据库通"), {424, 3, 97, 17});
    CheckBox2 = makeIndicator(this, "CheckBox2", QStringLiteral("Davazire.ini 加密"), {544, 2, 145, 17});
    Label1 = makeLabel(this, "Label1", QStringLiteral("升级产品名称目录："), 120, 52);
    CurrentDirEdit = makeReadOnlyEdit(this, "CurrentDirEdit", {232, 48, 169, 20});

    buildDownloadList();

    Label2 = makeLabel(this, "Label2", QStringLiteral("当前下载进度："), 120, 241);
    ProgressBar1 = makeProgressBar(this, "ProgressBar1", {120, 257, 575, 16});
    Label3 = makeLabel(this, "Label3", QStringLiteral("总体下载进度："), 120, 273);
    ProgressBar2 = makeProgressBar(this, "ProgressBar2", {120, 289, 575, 16});

    Label7 = makeLabel(this, "Label7", QStringLiteral("软件本地版本"), 216, 312);
    Label8 = makeVersionLabel(this, "Label8", 304, 309);
    Label9 = makeLabel(this, "Label9", QStringLiteral("升级到"), 352, 312);
    Label10 = makeVersionLabel(this, "Label10", 408, 309);
    Label11 = makeLabel(this, "Label11", QStringLiteral("数据本地版本"), 216, 336);
    Label12 = makeVersionLabel(this, "Label12", 304, 333);
    Label13 = makeLabel(this, "Label13", QStringLiteral("升级到"), 352, 336);
    Label14 = makeVersionLabel(this, "Label14", 408, 333);

    Button1 = makeButton(this, "Button1", QStringLiteral("检测(&C)"), {120, 323, 82, 25});
    Button2 = makeButton(this, "Button2", QStringLiteral("确定下载更新(&D)"), {440, 323, 129, 26});
    Button2->setEnabled(false);
    Button3 = makeButton(this, "Button3", QStringLiteral("关闭(&X)"), {616, 322, 82, 26});

    buildReleaseNotes();

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, 463, kClientWidth, 19);
}

void TForm1::buildDownloadList()
{
    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(120, 73, 576, 160);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setAllColumnsShowFocus(true);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setHeaderLabels({QStringLiteral("文件名"), QStringLiteral("文件夹"), QStringLiteral("大小"),
                                QStringLiteral("日期"), QStringLiteral("状态")});
    QHeaderView* header = ListView1->header();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionsClickable(false);
    header->setStretchLastSection(false);
    header->resizeSection(0, 150);
    header->resizeSection(1, 80);
    header->resizeSection(2, 120);
    header->resizeSection(4, 60);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
}

void TForm1::buildReleaseNotes()
{
    Memo2 = new QPlainTextEdit(this);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setGeometry(0, 360, kClientWidth, 103);
    Memo2->setReadOnly(true);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette memoPalette = Memo2->palette();
    memoPalette.setColor(QPalette::Base, QColor(236, 240, 240));
    Memo2->setPalette(memoPalette);
}

void TForm1::buildHiddenControls()
{
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(8, 240, 100, 60);

    lvRemote = new QTreeWidget(this);
    lvRemote->setObjectName(QStringLiteral("lvRemote"));
    lvRemote->setGeometry(120, 73, 576, 160);
    lvRemote->setRootIsDecorated(false);
    lvRemote->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Last Modified"), QStringLiteral("Type")});
    lvRemote->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    lvRemote->header()->setSectionsClickable(false);
    lvRemote->header()->resizeSection(0, 200);
    lvRemote->header()->resizeSection(1, 100);
    lvRemote->header()->resizeSection(2, 200);

    ShellListView1 = new QListWidget(this);
    ShellListView1->setObjectName(QStringLiteral("ShellListView1"));
    ShellListView1->setGeometry(120, 73, 576, 160);

    BitBtn2 = new QPushButton(QStringLiteral("下log 目录到 nowlog"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(216, 323, 120, 25);
    Button4 = makeButton(this, "Button4", QStringLiteral("列出要下的文件"), {216, 323, 120, 25});

    Edit1 = makeReadOnlyEdit(this, "Edit1", {120, 21, 575, 20});
    Label5 = makeLabel(this, "Label5", QStringLiteral("（此地址可以修改）"), 272, 7);
    setTextColour(Label5, Qt::red);
    Label6 = makeLabel(this, "Label6", QStringLiteral("执行主程序"), 120, 241);

    for (QWidget* hidden :
         std::initializer_list<QWidget*>{Memo1, lvRemote, ShellListView1, BitBtn2, Button4, Edit1, Label5, Label6}) {
        hidden->hide();
    }
}

void TForm1::setTabOrderOfControls()
{
    const QList<QWidget*> chain{Button1,        Button2, Button3,        ProgressBar1, ProgressBar2, ListView1,
                                Panel1,         Edit2,   Edit1,          CheckBox2,    CheckBox1,    lvRemote,
                                CurrentDirEdit, BitBtn2, ShellListView1, Button4,      Memo1,        Memo2};
    // setTabOrder passes over a widget that takes no focus, yet the panel and the progress bars have
    // their place in the order all the same; they get it with a focus policy for the moment, and the
    // Tab key still passes over them afterwards.
    QList<QWidget*> focusless;
    for (QWidget* widget : chain) {
        if (widget->focusPolicy() == Qt::NoFocus) {
            focusless.append(widget);
            widget->setFocusPolicy(Qt::TabFocus);
        }
    }
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
    for (QWidget* widget : focusless) {
        widget->setFocusPolicy(Qt::NoFocus);
    }
}

void TForm1::connectEvents()
{
    connect(&m_updater->form(), &FormState::changed, this, &TForm1::showControl);
    connect(ListView1, &QTreeWidget::itemChanged, this, &TForm1::rowTicked);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(Button3); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(BitBtn2); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(Button4); });
}

bool TForm1::guarded(const std::function<void()>& handler)
{
    try {
        handler();
        return true;
    } catch (const std::exception& failure) {
        m_prompts->failure(failureText(failure));
        return false;
    }
}

// The sender of each handler has no use beyond telling where the event came from; the logic's
// handlers take none.
void TForm1::FormCreate(QObject* /*sender*/)
{
    guarded([this] {
        refuseUnusableSettings();
        m_updater->FormCreate();
    });
}

// Without usable deployment settings there is no account and no port to try, so neither the create
// handler nor a later check gets as far as a server, and Davazire.inf is neither opened nor written.
void TForm1::refuseUnusableSettings()
{
    if (m_settingsFailure.isEmpty()) {
        return;
    }
    m_updater->form().setStatusText(m_refusedStatus);
    throw Failure(m_settingsFailure);
}

bool TForm1::FormCloseQuery(QObject* /*sender*/)
{
    return guarded([this] { m_updater->FormCloseQuery(); });
}

void TForm1::Button1Click(QObject* /*sender*/)
{
    guarded([this] {
        refuseUnusableSettings();
        static_cast<void>(m_updater->check());
    });
}

void TForm1::Button2Click(QObject* /*sender*/)
{
    guarded([this] { static_cast<void>(m_updater->download()); });
}

void TForm1::Button3Click(QObject* /*sender*/)
{
    close();
}

void TForm1::BitBtn2Click(QObject* /*sender*/)
{
    guarded([this] { m_updater->stageSignedManifests(); });
}

void TForm1::Button4Click(QObject* /*sender*/)
{
    guarded([this] { m_updater->buildDownloadList(); });
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // The close box stays live while a check or a download waits for the server, so this may run in the
    // middle of one; the running operation then goes on to its end and the program ends after it.
    event->setAccepted(FormCloseQuery(this));
}

void TForm1::showAll()
{
    for (const FormState::Control control :
         {FormState::Control::StatusBar1, FormState::Control::Button1, FormState::Control::Button2,
          FormState::Control::Label8, FormState::Control::Label10, FormState::Control::Label12,
          FormState::Control::Label14, FormState::Control::CheckBox1, FormState::Control::CheckBox2,
          FormState::Control::Edit2, FormState::Control::CurrentDirEdit, FormState::Control::Memo2,
          FormState::Control::ListView1, FormState::Control::ProgressBar1, FormState::Control::ProgressBar2,
          FormState::Control::LvRemote}) {
        showControl(control, -1);
    }
}

void TForm1::showControl(FormState::Control control, qsizetype row)
{
    const FormState& form = m_updater->form();
    const auto showLabel = [](QLabel* label, const QString& text) {
        label->setText(text);
        label->adjustSize();
    };
    switch (control) {
    case FormState::Control::StatusBar1:
        // The status line and a row's reason may repeat a server's words: no known secret is shown.
        StatusBar1->showMessage(LogFile::masked(form.statusText()));
        break;
    case FormState::Control::Button1:
        Button1->setEnabled(form.checkButtonEnabled());
        break;
    case FormState::Control::Button2:
        Button2->setEnabled(form.downloadButtonEnabled());
        break;
    case FormState::Control::Label8:
        showLabel(Label8, form.installedSoftwareVersion());
        break;
    case FormState::Control::Label10:
        showLabel(Label10, form.offeredSoftwareVersion());
        break;
    case FormState::Control::Label12:
        showLabel(Label12, form.installedDataVersion());
        break;
    case FormState::Control::Label14:
        showLabel(Label14, form.offeredDataVersion());
        break;
    case FormState::Control::CheckBox1:
        CheckBox1->setChecked(form.databaseReachable());
        break;
    case FormState::Control::CheckBox2:
        CheckBox2->setChecked(form.settingsScrambled());
        break;
    case FormState::Control::Edit2:
        Edit2->setText(form.serverAddress());
        break;
    case FormState::Control::CurrentDirEdit:
        CurrentDirEdit->setText(form.productDirText());
        break;
    case FormState::Control::Memo2:
        Memo2->setPlainText(form.releaseNotes());
        break;
    case FormState::Control::ListView1:
        showRows(row);
        break;
    case FormState::Control::ProgressBar1:
        showProgress(ProgressBar1, form.fileProgress());
        break;
    case FormState::Control::ProgressBar2:
        showProgress(ProgressBar2, form.overallProgress());
        break;
    case FormState::Control::LvRemote:
        showRemoteRows();
        break;
    }
}

void TForm1::showRows(qsizetype row)
{
    const QList<DownloadRow>& rows = m_updater->form().downloadRows();
    const QScopedValueRollback<bool> filling(m_showingRows, true);
    if (row < 0) {
        ListView1->clear();
    }
    // Rows the list does not have yet are appended; a row it has is brought up to date.
    while (ListView1->topLevelItemCount() < rows.size()) {
        auto* item = new QTreeWidgetItem(ListView1);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        showRow(ListView1->indexOfTopLevelItem(item));
    }
    if (row >= 0 && row < rows.size()) {
        showRow(static_cast<int>(row));
    }
}

void TForm1::showRow(int row)
{
    const DownloadRow& state = m_updater->form().downloadRows().at(row);
    QTreeWidgetItem* item = ListView1->topLevelItem(row);
    item->setCheckState(0, state.checked ? Qt::Checked : Qt::Unchecked);
    item->setText(0, decodeGbk(state.caption));
    item->setText(1, decodeGbk(state.kind));
    item->setText(2, decodeGbk(state.size));
    item->setText(3, decodeGbk(state.date));
    item->setText(4, state.status);
    // The status cell stays "失败"; the reason is there for whoever points at it.
    item->setToolTip(4, LogFile::masked(state.reason));
}

void TForm1::rowTicked(QTreeWidgetItem* item, int column)
{
    if (m_showingRows || column != 0) {
        return;
    }
    // The download reads each row's box when it reaches the row, so a tick goes to the state at once.
    const int row = ListView1->indexOfTopLevelItem(item);
    FormState& form = m_updater->form();
    if (row >= 0 && row < form.downloadRows().size()) {
        form.setRowChecked(row, item->checkState(0) == Qt::Checked);
    }
}

void TForm1::showRemoteRows()
{
    lvRemote->clear();
    for (const RemoteRow& remote : m_updater->form().remoteRows()) {
        auto* item = new QTreeWidgetItem(lvRemote, {decodeGbk(remote.name), remote.size, remote.date, remote.kind});
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
}

} // namespace au
