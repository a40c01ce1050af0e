/*
 * Drives the update window through opening, checking, closing, downloading and installing, then
 * compares what it shows with what it leaves in the installation folder and, in some tests, with
 * the server's transcript. Settings files and m_deployment must be in place before openWindow,
 * because the first check runs while the window opens. Whatever the window asks or reports lands
 * in m_prompts, so the tests read its lists after the action. Tests that install an update run the
 * message loop themselves, since the install step ends that loop. Servers and their temporary
 * folders are locals declared ahead of the window, so they outlive it.
 */
#include "app/bitmap_button.h"
#include "app/tfrmupload.h"
#include "common/gbk_text.h"
#include "db/descramble.h"
#include "harness/ftp_server.h"
#include "harness/mariadb_server.h"
#include "harness/product_folder.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/cli/command_line.h"
#include "update/form/form_state.h"
#include "update/form/ui_texts.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <limits>
#include <memory>
#include <random>
#include <utility>

using au::FormState;
using au::test::closedPort;
using au::test::folderTree;
using au::test::kDefaultHost;
using au::test::kMissing;
using au::test::makeReadOnly;
using au::test::rowTexts;
using au::test::writeProduct;

// The window driven as a user drives it, against the harness's real servers: checks, closing, the
// download and the install step.
class WindowFlowTest : public QObject, private au::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before each data row as well as before each plain test, so rows of one
    // table never see each other's files or prompts.
    void init() { setUpWindow(); }

    void checkAgainstNoServer();
    void reasonsShowNoPassword();
    // Qt Test pairs a slot whose name ends in _data with the test of the same name, and runs that
    // test once per row instead of running the _data slot as a test.
    void closeWrites_data();
    void closeWrites();
    void button3ClosesLikeTheFrame();
    void readOnlySettingsKeepWindowOpen();
    void stagingFolders_data();
    void stagingFolders();
    void unguardedFailureShowsFailureBox();
    void realCheck();
    void closeDuringCheck();
    void installWindow();
    void installUpdateEndsTheProgram();
    void downloadButtonInstallsTheUpdate();
    void patchedReleaseInstallsThroughTheWindowAndTheCommandLine();
};

void WindowFlowTest::checkAgainstNoServer()
{
    // No server is started and no settings file is written, so the check made while opening has to
    // end in a failure.
    const auto form = openWindow();
    // The check ran before the window was first shown.
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::checkFailed());
    // A failed check leaves Button1 usable for another try and offers nothing to download. It is
    // reported on the status line alone, so both prompt lists stay empty.
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    // With no settings file there is no installed version to show, hence the dashes where
    // realCheck sees "7".
    QCOMPARE(form->Label8->text(), QStringLiteral("--"));
    QVERIFY(m_prompts->questions.isEmpty());
    QVERIFY(m_prompts->failures.isEmpty());

    // A click runs the check again.
    form->updater().form().setStatusText(au::texts::ready());
    // The status is first set to another text; otherwise the message left by the first check would
    // satisfy the comparison after the click even if the click did nothing.
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::ready());
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::checkFailed());
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(m_prompts->questions.isEmpty());
}

void WindowFlowTest::closeWrites_data()
{
    // The settings text goes into the file before opening, edit2 and checkBox2 are what the open
    // window shows, and update and datapw are the values expected in the file after closing.
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("edit2");
    QTest::addColumn<bool>("checkBox2");
    QTest::addColumn<QByteArray>("update");
    QTest::addColumn<QByteArray>("datapw");

    const QString defaultEdit = QStringLiteral("ftp://127.0.0.1");
    // A missing file gives the defaults, a ticked box and the default host, and the close creates
    // the file with both.
    QTest::newRow("no Davazire.inf") << false << QByteArray() << defaultEdit << true << kDefaultHost << QByteArray("1");
    QTest::newRow("datapw 1") << true << QByteArray("datapw=1\r\n") << defaultEdit << true << kDefaultHost
                              << QByteArray("1");
    // Only the exact text "1" ticks the box. Empty, "x" and even "01" count as off, and the close
    // then writes them back as a plain "0".
    QTest::newRow("datapw 0") << true << QByteArray("datapw=0\r\n") << defaultEdit << false << kDefaultHost
                              << QByteArray("0");
    QTest::newRow("datapw empty") << true << QByteArray("datapw=\r\n") << defaultEdit << false << kDefaultHost
                                  << QByteArray("0");
    QTest::newRow("datapw x") << true << QByteArray("datapw=x\r\n") << defaultEdit << false << kDefaultHost
                              << QByteArray("0");
    QTest::newRow("datapw 01") << true << QByteArray("datapw=01\r\n") << defaultEdit << false << kDefaultHost
                               << QByteArray("0");
    // An empty update key is not a missing one: the host stays empty through opening and closing,
    // whereas a missing key is replaced by the default host.
    QTest::newRow("update empty") << true << QByteArray("update=\r\ndatapw=1\r\n") << QStringLiteral("ftp://") << true
                                  << QByteArray("") << QByteArray("1");
    // Key names are matched without regard to case, so UPDATE and DataPW are honoured here.
    QTest::newRow("update set") << true << QByteArray("UPDATE=127.0.0.9\r\nDataPW=0\r\n")
                                << QStringLiteral("ftp://127.0.0.9") << false << QByteArray("127.0.0.9")
                                << QByteArray("0");
}

void WindowFlowTest::closeWrites()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, settings);
    QFETCH(QString, edit2);
    QFETCH(bool, checkBox2);
    QFETCH(QByteArray, update);
    QFETCH(QByteArray, datapw);

    if (exists) {
        // The row's settings come last so that their lines fall inside [qmdatacont]. Sys_name and
        // client_version are there to be checked for survival after the close.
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
    // Passing kMissing as the fallback separates an absent key from one with an empty value; the
    // "update empty" row expects the latter.
    QCOMPARE(ini.readString("qmdatacont", "update", kMissing), update);
    QCOMPARE(ini.readString("qmdatacont", "datapw", kMissing), datapw);
    if (exists) {
        // The close may change only its own two keys: neighbours in the same section and in other
        // sections must survive the rewrite.
        QCOMPARE(ini.readString("qmdatacont", "client_version", kMissing), QByteArray("7"));
        QCOMPARE(ini.readString("System_usestring", "Sys_name", kMissing), QByteArray("main.exe"));
    }
}

void WindowFlowTest::button3ClosesLikeTheFrame()
{
    // The update key is left out, so finding the default host afterwards proves that the click
    // wrote the settings and did not merely hide the window.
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
    // The handler is called directly because the window is already closed. With the file
    // read-only, an attempt to write would show up as an entry in failures.
    QVERIFY(form->FormCloseQuery(form.get()));
    QVERIFY(m_prompts->failures.isEmpty());
    // Windows does not delete read-only files, so the flag is cleared before the temporary folder
    // is removed.
    makeReadOnly(davazire(), false);
}

void WindowFlowTest::readOnlySettingsKeepWindowOpen()
{
    // The bytes are kept in a variable so that the file can be compared with them exactly after
    // the failed close.
    const QByteArray settings = "[qmdatacont]\r\ndatapw=0\r\n";
    au::test::writeFile(davazire(), settings);
    makeReadOnly(davazire(), true);
    const auto form = openWindow();

    // When the settings cannot be written the close is refused, and the failure names the file so
    // that the user knows what to unlock.
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QCOMPARE(m_prompts->failures.size(), 1);
    QVERIFY2(m_prompts->failures[0].contains(QStringLiteral("Davazire.inf")), qPrintable(m_prompts->failures[0]));
    // A failed save must leave the old file intact, neither truncated nor partly rewritten.
    QCOMPARE(au::test::readFile(davazire()), settings);

    // The next attempt runs the close handler again.
    makeReadOnly(davazire(), false);
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
    // The count is still the 1 from the first attempt, so the successful close reported nothing.
    QCOMPARE(m_prompts->failures.size(), 1);
    const au::IniFile ini(davazire());
    QCOMPARE(ini.readString("qmdatacont", "update", kMissing), kDefaultHost);
    QCOMPARE(ini.readString("qmdatacont", "datapw", kMissing), QByteArray("0"));
}

void WindowFlowTest::stagingFolders_data()
{
    // Entries use the notation of folderTree: a trailing "/" marks a folder, anything else is a
    // file.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    const QStringList both{QStringLiteral("Update/"), QStringLiteral("Update/nowlog/")};
    QTest::newRow("none") << QStringList() << both;
    QTest::newRow("Update only") << QStringList{QStringLiteral("Update/")} << both;
    // The manifest already in nowlog must still be there afterwards: opening adds missing folders
    // but does not empty existing ones.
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

void WindowFlowTest::stagingFolders()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    for (const QString& entry : before) {
        // Entries are created in list order. In the last row "Update" becomes a plain file, which
        // blocks the creation of a folder with that name.
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir(m_appDir->path()).mkpath(entry));
        } else {
            au::test::writeFile(m_appDir->filePath(entry), "x");
        }
    }
    const auto form = openWindow();
    // The whole tree is compared, so any extra file created while opening, a settings file
    // included, fails the row.
    QCOMPARE(folderTree(m_appDir->path()), after);
    QVERIFY(m_prompts->failures.isEmpty());
    QVERIFY(form->isVisible());
}

void WindowFlowTest::unguardedFailureShowsFailureBox()
{
    // With no server the opening check fails and leaves Button2 disabled. A simulated click would
    // not reach a disabled button, so its handler is called directly below.
    const auto form = openWindow();
    // The test window has no install step, and the download ends in a failure that nothing catches.
    form->Button2Click(form->Button2);
    // The failure must arrive exactly once and with a text, and must not take the window down with
    // it.
    QCOMPARE(m_prompts->failures.size(), 1);
    QVERIFY(!m_prompts->failures[0].isEmpty());
    QVERIFY(form->isVisible());
    // The program goes on: the window still closes normally.
    QVERIFY(form->close());
    QCOMPARE(m_prompts->failures.size(), 1);
}

// A reason that repeats the password (here the server's product folder, named as the password is)
// shows it masked in the failure box and on the status line.
void WindowFlowTest::reasonsShowNoPassword()
{
    // This one value serves as the server's password, the deployment's password and the product
    // folder's name, so a message that quotes the folder also quotes the password.
    const QByteArray password = "pw-Zq81x";
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    m_deployment.publicKey = writeProduct(serverRoot.path());
    // Signed for "product", served as the password's folder: the check refuses the release and says why,
    // naming both folders.
    QVERIFY(QDir(serverRoot.path()).rename(QStringLiteral("product"), QString::fromLatin1(password)));
    au::test::FtpServer server(serverRoot.path(), {.password = password});
    m_deployment.ftpPort = server.port();
    // Only the password is overridden on the server; the user name is read back from its options
    // so that both sides agree.
    m_deployment.ftpUser = server.options().user;
    m_deployment.ftpPassword = password;
    au::test::writeFile(davazire(), "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/" + password +
                                        "/\r\nclient_version=7\r\ndatapw=0\r\n");
    const auto form = openWindow();

    QCOMPARE(m_prompts->failures.size(), 1);
    // Every place where the reason could surface is joined into one text, so a leak in a message
    // box or on the status line is caught as well as one in the failure box.
    const QString shown = m_prompts->failures.join(QLatin1Char('|')) + m_prompts->messages.join(QLatin1Char('|')) +
                          form->StatusBar1->currentMessage();
    QVERIFY2(!shown.contains(QString::fromLatin1(password)), qPrintable(shown));
    // The quoted mask shows that the folder name was replaced and not dropped. Without this check
    // a reason that said nothing would pass the previous one.
    QVERIFY2(m_prompts->failures[0].contains(QStringLiteral("\"****\"")), qPrintable(m_prompts->failures[0]));
    // A refused release must not be offered for download.
    QVERIFY(!form->Button2->isEnabled());
}

void WindowFlowTest::realCheck()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    // writeProduct returns the public key that belongs to its signatures. The window has to be
    // opened with that key or it would refuse the release.
    m_deployment.publicKey = writeProduct(serverRoot.path());
    au::test::FtpServer server(serverRoot.path());
    au::test::MariaDbServer& mariadb = au::test::MariaDbServer::shared();
    const QByteArray database = mariadb.createDatabase();

    m_deployment.ftpPort = server.port();
    m_deployment.ftpUser = server.options().user;
    m_deployment.ftpPassword = server.options().password;
    // The pw value is scrambled with the scramble key of the same deployment the window opens on,
    // so the login works only if the window reverses it with that key.
    au::test::writeFile(davazire(),
                        "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\n"
                        "client_version=7\r\ndatabase_version=1\r\ndatapw=0\r\n"
                        "server=127.0.0.1\r\nport=" +
                            QByteArray::number(mariadb.port()) + "\r\ndatabase=" + database +
                            "\r\nuser=" + au::test::MariaDbServer::user() + "\r\npw=" +
                            au::ScrambleText(au::test::MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n");
    const auto form = openWindow();

    // The 7 and the 1 come from the settings file written above. The 8 and the 5 are not in that
    // file, so they show that the release on offer was read.
    QCOMPARE(form->Label8->text(), QStringLiteral("7"));
    QCOMPARE(form->Label10->text(), QStringLiteral("8"));
    QCOMPARE(form->Label12->text(), QStringLiteral("1"));
    QCOMPARE(form->Label14->text(), QStringLiteral("5"));
    QCOMPARE(form->CurrentDirEdit->text(), QStringLiteral("/product/"));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("版本 8 更新内容：\n修正了报表打印。\n"));
    QVERIFY(form->CheckBox1->isChecked());
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::databaseReachable());

    const QTreeWidget* list = form->ListView1;
    QCOMPARE(list->topLevelItemCount(), 2);
    // The columns are file, folder, size, date and state. One name has a backslash and the other a
    // slash, so the list does not bring names to a single form.
    QCOMPARE(rowTexts(list, 0),
             (QStringList{QStringLiteral("bin\\quelmar.exe"), QStringLiteral("BIN"), QStringLiteral("1024"),
                          QStringLiteral("2024-01-02"), au::texts::rowNotDownloaded()}));
    QCOMPARE(rowTexts(list, 1),
             (QStringList{QStringLiteral("reports/月报.rpt"), QStringLiteral("reports"), QStringLiteral("20"),
                          QStringLiteral("2024-01-03"), au::texts::rowNotDownloaded()}));
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Checked);
    // Finding a release reverses the buttons of a failed check: the download is now possible and
    // another check is not.
    QVERIFY(form->Button2->isEnabled());
    QVERIFY(!form->Button1->isEnabled());
    QCOMPARE(form->lvRemote->topLevelItemCount(), 2);
    QCOMPARE(form->lvRemote->topLevelItem(1)->text(0), QStringLiteral("8.ini"));

    // The check prepares staging folders for the rows, but none called bin: a row marked BIN
    // belongs in the installation folder itself, as downloadButtonInstallsTheUpdate shows with
    // quelmar.exe.
    QVERIFY(QFileInfo(m_appDir->filePath(QStringLiteral("Update/reports"))).isDir());
    QVERIFY(!QFileInfo::exists(m_appDir->filePath(QStringLiteral("Update/bin"))));
    // Only manifests newer than the installed version are fetched: with 7 installed and 8 on offer
    // that is 8.ini alone, although the server also holds version 7.
    QCOMPARE(QDir(m_appDir->filePath(QStringLiteral("Update/nowlog"))).entryList(QDir::Files),
             QStringList{QStringLiteral("8.ini")});
    QVERIFY(m_prompts->questions.isEmpty());
    QVERIFY(m_prompts->failures.isEmpty());
    // The database lives on a server shared through shared(), not in a temporary folder, so
    // nothing else in this test removes it.
    mariadb.dropDatabase(database);
}

void WindowFlowTest::closeDuringCheck()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    m_deployment.publicKey = writeProduct(serverRoot.path());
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
    // The first check has already fetched version.ini. Clearing the transcript makes the RETR
    // looked for at the end evidence of the second check.
    server.clearTranscript();

    // The close arrives while the second check waits for the server.
    bool closed = false;
    bool checkWasRunning = false;
    QByteArray settingsAtClose;
    // The form reports many changes during a check; this flag makes sure that only one close is
    // scheduled.
    bool armed = false;
    connect(&form->updater().form(), &FormState::changed, form.get(), [&](FormState::Control control) {
        // Only the moment when the status line turns to the "checking" text counts. Changes of
        // other controls and later status texts are ignored.
        if (control != FormState::Control::StatusBar1 || armed ||
            form->updater().form().statusText() != au::texts::checking()) {
            return;
        }
        armed = true;
        // A zero timer does not fire inside the signal. It fires when events are next processed,
        // which is while the check waits for the server; closing right here would come before that
        // wait.
        QTimer::singleShot(0, form.get(), [&] {
            // Button1 is disabled while a check runs, so this records whether the close really
            // fell inside one.
            checkWasRunning = !form->Button1->isEnabled();
            closed = form->close();
            // The file is read immediately after the close, so the settings are shown to be
            // written by the close and not by the end of the check.
            settingsAtClose = au::test::readFile(davazire());
        });
    });
    // One Yes is queued for the disconnect question; with an empty queue the answer would be No.
    // It has to be there before the click, because the question comes up during it.
    m_prompts->answers = {true};
    // The click returns only when the check has finished, and the timer above has run by then, so
    // the results can be compared without waiting.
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

void WindowFlowTest::installWindow()
{
    const au::Tfrmupload frmupload(appDir(), m_prompts.get());
    QCOMPARE(frmupload.windowTitle(), QStringLiteral("软件升级"));
    QCOMPARE(frmupload.size(), QSize(311, 154));
    // Construction must not show the window: the download test creates it beside the main window,
    // well before the install step is due.
    QVERIFY(!frmupload.isVisible());
    QVERIFY(frmupload.Animate1 != nullptr);
    QCOMPARE(frmupload.Animate1->objectName(), QStringLiteral("Animate1"));
}

void WindowFlowTest::installUpdateEndsTheProgram()
{
    // Paths below Update mirror their targets, so Update/reports/a.rpt is to become reports/a.rpt.
    au::test::writeFile(m_appDir->filePath(QStringLiteral("Update/reports/a.rpt")), "new report");
    // Version.ini carries the new numbers, 9 and 4, which must replace the 7 and 1 in Davazire.inf
    // once the files are in place.
    au::test::writeFile(m_appDir->filePath(QStringLiteral("Version.ini")),
                        "[qmdatacont]\r\nclient_version=9\r\ndatabase_version=4\r\n");
    au::test::writeFile(davazire(), "[qmdatacont]\r\nclient_version=7\r\ndatabase_version=1\r\n");
    au::Tfrmupload frmupload(appDir(), m_prompts.get());

    // The step asks the program to end; that takes effect once control is back in the message loop.
    bool installed = false;
    // InstallUpdate has to run inside exec(): a request to exit made before the loop starts has no
    // effect, and the loop would then run until the guard fires.
    QTimer::singleShot(0, &frmupload, [&] { installed = frmupload.InstallUpdate(); });
    // The code 99 differs from the expected 0, so running into the guard fails the comparison
    // instead of passing as a normal end.
    QTimer::singleShot(std::chrono::minutes(2), &frmupload, [] { QCoreApplication::exit(99); }); // a hang guard only
    QCOMPARE(QCoreApplication::exec(), 0);

    QVERIFY(installed);
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("reports/a.rpt"))), QByteArray("new report"));
    // The staged file is moved, not copied: nothing may remain to be installed a second time.
    QVERIFY(!QFileInfo::exists(m_appDir->filePath(QStringLiteral("Update/reports/a.rpt"))));
    const au::IniFile ini(davazire());
    QCOMPARE(ini.readInteger("qmdatacont", "client_version", 0), 9);
    QCOMPARE(ini.readInteger("qmdatacont", "database_version", 0), 4);
    QVERIFY(m_prompts->messages.isEmpty());
}

void WindowFlowTest::downloadButtonInstallsTheUpdate()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const au::test::ProductFolder product(serverRoot.path() + QStringLiteral("/product"));
    product.version(8, 1);
    product.file("bin/quelmar.exe", "version 8 of the program");
    product.file("reports/readme.txt", "monthly reports");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}, {"reports/readme.txt", "reports"}});
    const auto key = au::verify::minisign::SecretKey::generate();
    // Signing comes last, because a signature covers the content as it stands and would not match
    // a file or manifest changed afterwards.
    product.sign(key);
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = key.publicKey().base64();
    au::test::writeFile(davazire(), "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=7\r\n"
                                    "datapw=0\r\nserver=127.0.0.1\r\nport=" +
                                        QByteArray::number(closedPort()) + "\r\n");
    // The installed program lies directly in the installation folder although the server keeps it
    // under bin; its BIN mark makes the two meet.
    au::test::writeFile(m_appDir->filePath(QStringLiteral("quelmar.exe")), "version 7 of the program");

    const auto form = openWindow();
    au::Tfrmupload frmupload(appDir(), m_prompts.get());
    // The step must be set before the click. Without one the download ends in a failure, as
    // unguardedFailureShowsFailureBox shows.
    form->updater().setInstallStep(&frmupload.installStep());
    // The settings name a closed database port, so the download is offered even when the database
    // cannot be reached.
    QVERIFY(form->Button2->isEnabled());

    // The click runs inside the message loop, as a person's click does; the install step then ends it.
    QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
    QTimer::singleShot(std::chrono::minutes(2), form.get(), [] { QCoreApplication::exit(99); }); // a hang guard only
    QCOMPARE(QCoreApplication::exec(), 0);

    QCOMPARE(rowTexts(form->ListView1, 0).last(), au::texts::rowDone());
    QCOMPARE(rowTexts(form->ListView1, 1).last(), au::texts::rowDone());
    // After the hand-over the status and ProgressBar2 are back at their resting values, yet both
    // buttons stay disabled, so no second run can be started while the program ends.
    QVERIFY(!form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::ready());
    QCOMPARE(form->ProgressBar2->value(), 0);
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("quelmar.exe"))),
             QByteArray("version 8 of the program"));
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("reports/readme.txt"))),
             QByteArray("monthly reports"));
    QCOMPARE(au::IniFile(davazire()).readInteger("qmdatacont", "client_version", 0), 8);
    QVERIFY(m_prompts->messages.isEmpty());
    QVERIFY(m_prompts->failures.isEmpty());
}

// A release that autoupdate-publish made with patches, installed as a site installs it: the window's
// download and the command line both fetch the patch for the installed program instead of the whole
// file, and install the released file.
void WindowFlowTest::patchedReleaseInstallsThroughTheWindowAndTheCommandLine()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Returns an empty string on success and the tool's error output otherwise, so comparing the
    // result with QString() prints the reason when the publisher fails.
    const auto publish = [](const QStringList& arguments) -> QString {
        QProcess tool;
        tool.start(QStringLiteral(AU_PUBLISH_PROGRAM), arguments);
        // Closing the input gives the tool an end of file, so it cannot wait for something to be
        // typed.
        tool.closeWriteChannel();
        // The limit is five minutes in place of Qt's default of 30 seconds. A tool that could not
        // be started also returns false here.
        if (!tool.waitForFinished(300000) || tool.exitCode() != 0) {
            return QString::fromUtf8(tool.readAllStandardError()) + QStringLiteral(" (publisher failed)");
        }
        return QString();
    };
    // Two builds of a program of 2 MiB that differ in a few runs of bytes, as two builds of one program do.
    QByteArray first(2 << 20, '\0');
    // The fixed seed and the standard's definition of mt19937 give the same bytes on every run and
    // platform.
    std::mt19937 generator(7);
    for (char& byte : first) {
        // Only the values 0 to 15 occur, so the content compresses somewhat without being uniform.
        byte = static_cast<char>(generator() % 16);
    }
    QByteArray second = first;
    // Runs of 64 bytes start at 4096, 104096 and so on up to 2004096: 21 runs, at most 1344
    // changed bytes out of 2097152. The bound at + 64 keeps the inner loop inside the array.
    for (qsizetype at = 4096; at + 64 < second.size(); at += 100000) {
        for (qsizetype i = at; i < at + 64; ++i) {
            second[i] = static_cast<char>(generator() & 0xFF);
        }
    }
    const QString product = work.filePath(QStringLiteral("server/product"));
    QCOMPARE(publish({QStringLiteral("keygen"), QStringLiteral("-p"), work.filePath(QStringLiteral("release.pub")),
                      QStringLiteral("-s"), work.filePath(QStringLiteral("release.key"))}),
             QString());
    // The order matters: version 2 must already be in the product folder when version 3 is
    // released, since the publisher is given only the new build and has to take the old one from
    // there for the patch.
    for (const auto& [version, content] : {std::pair{2, first}, std::pair{3, second}}) {
        const QString from = work.filePath(QStringLiteral("from%1").arg(version));
        au::test::writeFile(from + QStringLiteral("/prog.exe"), content);
        QCOMPARE(publish({QStringLiteral("release"), QStringLiteral("--from"), from, QStringLiteral("--to"), product,
                          QStringLiteral("--version"), QString::number(version), QStringLiteral("--key"),
                          work.filePath(QStringLiteral("release.key")), QStringLiteral("--product"),
                          QStringLiteral("/product/")}),
                 QString());
    }
    au::test::FtpServer server(work.filePath(QStringLiteral("server")));
    const QByteArray publicKey = au::test::readFile(work.filePath(QStringLiteral("release.pub")));
    // Both installations start from this text. client_version=2 matches the first build, which is
    // put beside it as prog.exe.
    const QByteArray installation = "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=2\r\n"
                                    "datapw=0\r\nserver=127.0.0.1\r\nport=" +
                                    QByteArray::number(closedPort()) + "\r\n";
    // What each update fetched of the program: the patch, never the whole file.
    const auto expectPatchFetched = [&server] {
        QList<QByteArray> fetched;
        for (const QByteArray& line : server.transcript()) {
            // The prefix matches the whole file and also any patch, whose name continues after
            // prog.exe. Both would be counted, so one entry containing ".from-" means that the
            // whole file was not fetched. mid(5) cuts off "RETR ".
            if (line.startsWith("RETR /product/bin/prog.exe")) {
                fetched.append(line.mid(5));
            }
        }
        QCOMPARE(fetched.size(), 1);
        QVERIFY2(fetched[0].contains(".from-"), fetched[0].constData());
    };

    // The window.
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = publicKey;
    au::test::writeFile(davazire(), installation);
    au::test::writeFile(m_appDir->filePath(QStringLiteral("prog.exe")), first);
    {
        // The enclosing braces destroy both windows before the installed files are compared and
        // the command line takes its turn at the same server.
        const auto form = openWindow();
        au::Tfrmupload frmupload(appDir(), m_prompts.get());
        form->updater().setInstallStep(&frmupload.installStep());
        QVERIFY(form->Button2->isEnabled());
        QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
        QTimer::singleShot(std::chrono::minutes(2), form.get(), [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(rowTexts(form->ListView1, 0).last(), au::texts::rowDone());
    }
    // The result must equal the released build byte for byte, which shows that the patch was
    // applied to the installed one correctly.
    QCOMPARE(au::test::readFile(m_appDir->filePath(QStringLiteral("prog.exe"))), second);
    QCOMPARE(au::IniFile(davazire()).readInteger("qmdatacont", "client_version", 0), 3);
    expectPatchFetched();
    QVERIFY(m_prompts->failures.isEmpty());

    // The command line, in an installation of its own.
    server.clearTranscript();
    // The trailing slash is needed because file names are simply appended to this path.
    const QString site = work.filePath(QStringLiteral("site/"));
    au::test::writeFile(site + QStringLiteral("Davazire.inf"), installation);
    au::test::writeFile(site + QStringLiteral("prog.exe"), first);
    // The command line takes its deployment from this file in the site folder, where the window
    // was given m_deployment. An ini value must fit on one line, so only the second line of the
    // public key file, the key itself, is used, trimmed of any line ending.
    au::test::writeFile(site + QStringLiteral("autoupdate.ini"),
                        "[deployment]\r\nscramble_key=0000000000000000\r\nftp_user=" + server.options().user +
                            "\r\nftp_password=" + au::ScrambleText(server.options().password, au::ScrambleKey{}) +
                            "\r\nftp_port=" + QByteArray::number(server.port()) +
                            "\r\npublic_key=" + publicKey.split('\n').value(1).trimmed() + "\r\n");
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    // The list begins with the program's name, as argv does. prog.exe consists of generated bytes
    // and could not run, hence --no-launch.
    QCOMPARE(
        au::runCommandLine({QStringLiteral("autoupdate"), QStringLiteral("--update"), QStringLiteral("--no-launch")},
                           site, outStream, errStream),
        0);
    QVERIFY2(out.contains(QStringLiteral("row: bin/prog.exe\t") + au::texts::rowDone()), qPrintable(out + err));
    QCOMPARE(au::test::readFile(site + QStringLiteral("prog.exe")), second);
    // The transcript was cleared after the window's part, so the single fetch counted here belongs
    // to the command line.
    expectPatchFetched();
}

// QTEST_MAIN creates the application object that widgets need before any test runs. The moc output
// is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(WindowFlowTest)
#include "window_flow_test.moc"
