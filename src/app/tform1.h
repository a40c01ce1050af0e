#pragma once

#include "update/form/form_state.h"
#include "update/updater.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace au {

class BitmapButton;
class UserPrompts;

// The main window. It binds its controls to the state of the update logic (updater().form()) and
// forwards its events to the logic; it does no I/O of its own. Every control is reachable by its
// designer name, both as a member and as its object name.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the controls and runs the create handler, and with it the update check, all before the
    // window is first shown. options.prompts may be null: the window then asks with message boxes.
    explicit TForm1(UpdaterOptions options, QWidget* parent = nullptr);
    // The same when the deployment settings could not be read (settingsFailure says why): the window
    // opens with the failure on its status line and in the failure box, and its check refuses to run.
    TForm1(UpdaterOptions options, QString settingsFailure, QWidget* parent = nullptr);
    // The same for any reason the window must not reach a server (another updater holds the
    // installation, say), shown with the status text refusedStatus.
    TForm1(UpdaterOptions options, QString startFailure, QString refusedStatus, QWidget* parent = nullptr);
    ~TForm1() override;

    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    [[nodiscard]] Updater& updater() { return *m_updater; }
    [[nodiscard]] UserPrompts& prompts() { return *m_prompts; }

    // The handlers of the window's events. A failure that leaves one of them is shown in the failure
    // box, and the program goes on.
    void FormCreate(QObject* sender);
    // Writes the settings back; false keeps the window open (the failure box has told why).
    bool FormCloseQuery(QObject* sender);
    void Button1Click(QObject* sender);
    void Button2Click(QObject* sender);
    void Button3Click(QObject* sender);
    void BitBtn2Click(QObject* sender);
    void Button4Click(QObject* sender);

    // Controls that can be seen.
    QFrame* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* CurrentDirEdit = nullptr;
    QTreeWidget* ListView1 = nullptr;
    QLabel* Label2 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* Label3 = nullptr;
    QProgressBar* ProgressBar2 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* Label10 = nullptr;
    QLabel* Label11 = nullptr;
    QLabel* Label12 = nullptr;
    QLabel* Label13 = nullptr;
    QLabel* Label14 = nullptr;
    BitmapButton* Button1 = nullptr;
    BitmapButton* Button2 = nullptr;
    BitmapButton* Button3 = nullptr;
    QPlainTextEdit* Memo2 = nullptr;
    QStatusBar* StatusBar1 = nullptr;

    // Controls that are never shown.
    QPlainTextEdit* Memo1 = nullptr;
    QTreeWidget* lvRemote = nullptr;
    QListWidget* ShellListView1 = nullptr; // the logic lists local folders itself; this only keeps the name
    QPushButton* BitBtn2 = nullptr;
    BitmapButton* Button4 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildVisibleControls();
    // The download list ListView1 and the release notes Memo2, parts of the visible controls.
    void buildDownloadList();
    void buildReleaseNotes();
    void buildHiddenControls();
    void setTabOrderOfControls();
    void connectEvents();

    void showAll();
    void showControl(FormState::Control control, qsizetype row);
    void showRows(qsizetype row);
    void showRow(int row);
    void showRemoteRows();
    void rowTicked(QTreeWidgetItem* item, int column);

    // Runs a handler of the logic; a failure that leaves it goes to the failure box.
    bool guarded(const std::function<void()>& handler);
    // Throws the settings failure, if there is one, after showing it on the status line.
    void refuseUnusableSettings();

    std::unique_ptr<UserPrompts> m_ownPrompts;
    std::unique_ptr<UserPrompts> m_maskedPrompts;
    UserPrompts* m_prompts = nullptr;
    std::unique_ptr<Updater> m_updater;
    bool m_showingRows = false; // the list is being filled from the state, not ticked by the user
    QString m_settingsFailure;  // why the window must not reach a server; empty when it may
    QString m_refusedStatus;    // the status line that goes with it
};

} // namespace au
