#include "app/bitmap_button.h"
#include "app/tform1.h"
#include "app/tfrmupload.h"
#include "harness/ftp_server.h"
#include "harness/product_folder.h"
#include "harness/queued_prompts.h"
#include "harness/test_paths.h"

#include <QFile>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <memory>

using au::TForm1;
using au::test::QueuedPrompts;

namespace {

const QString kCopyFailed = QStringLiteral("复制文件失败，请重新打开升级工具！");

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort(); // nothing listens on it once the server goes
}

void makeReadOnly(const QString& path)
{
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
}

// Runs the message loop until something ends it; true when it ended with status 0. The guard only stops
// a loop that nothing ends, so that a fault fails the test instead of hanging it.
bool runMessageLoop(QObject* context)
{
    QTimer::singleShot(std::chrono::minutes(1), context, [] { QCoreApplication::exit(99); });
    return QCoreApplication::exec() == 0;
}

} // namespace

// How the program ends after the install step: the message loop ends without closing the windows, so the
// close handler never writes update and datapw into the Davazire.inf that was just installed.
class EndOfProgramTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();

    void installStepEndsTheLoopWithoutClosing_data();
    void installStepEndsTheLoopWithoutClosing();
    void downloadEndsTheProgramWithoutClosing();

private:
    std::unique_ptr<TForm1> openWindow();
    [[nodiscard]] QString appDir() const { return m_appDir->path() + QLatin1Char('/'); }
    [[nodiscard]] QString appFile(const QString& name) const { return m_appDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_appDir;
    std::unique_ptr<QueuedPrompts> m_prompts;
    au::DeploymentSettings m_deployment;
};

void EndOfProgramTest::init()
{
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
    m_prompts = std::make_unique<QueuedPrompts>();
    m_deployment = au::DeploymentSettings();
    m_deployment.defaultHost = "127.0.0.1";
    m_deployment.ftpPort = closedPort();
    m_deployment.ftpUser = "tester";
    m_deployment.ftpPassword = "secret";
}

std::unique_ptr<TForm1> EndOfProgramTest::openWindow()
{
    au::UpdaterOptions options;
    options.appDir = appDir();
    options.deployment = m_deployment;
    options.prompts = m_prompts.get();
    auto form = std::make_unique<TForm1>(options);
    form->show();
    return form;
}

void EndOfProgramTest::installStepEndsTheLoopWithoutClosing_data()
{
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("staged"); // empty: no Davazire.inf in the staging tree
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("downloadComplete");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("installed"); // whether the staged report reached the installation

    // The close handler would write "0" for any datapw other than "1".
    QTest::newRow("datapw holds another text")
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.1\r\nclient_version=7\r\ndatabase_version=1\r\ndatapw=no\r\n")
        << QByteArray() << false << true
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.1\r\nclient_version=9\r\ndatabase_version=4\r\ndatapw=no\r\n")
        << QStringList() << true;
    // The close handler would add the default host.
    QTest::newRow("no update key")
        << QByteArray("[qmdatacont]\r\nclient_version=7\r\ndatabase_version=1\r\ndatapw=1\r\n") << QByteArray() << false
        << true << QByteArray("[qmdatacont]\r\nclient_version=9\r\ndatabase_version=4\r\ndatapw=1\r\n") << QStringList()
        << true;
    // The close handler would write the old host and flag into the new file.
    QTest::newRow("staged Davazire.inf")
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.1\r\nclient_version=7\r\ndatabase_version=1\r\ndatapw=1\r\n")
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.2\r\nclient_version=8\r\ndatabase_version=3\r\ndatapw=0\r\n")
        << false << true
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.2\r\nclient_version=9\r\ndatabase_version=4\r\ndatapw=0\r\n")
        << QStringList() << true;
    // The staged file cannot replace a read-only one, so the update is undone and no versions are
    // recorded; the close handler's write would fail, refuse the close and keep the program running.
    QTest::newRow("read-only Davazire.inf, staged one")
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.1\r\nclient_version=7\r\ndatabase_version=1\r\ndatapw=no\r\n")
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.2\r\nclient_version=8\r\ndatabase_version=3\r\n") << true << true
        << QByteArray("[qmdatacont]\r\nupdate=127.0.0.1\r\nclient_version=7\r\ndatabase_version=1\r\ndatapw=no\r\n")
        << QStringList{kCopyFailed} << false;
    // A row failed: the files are installed, no versions are recorded.
    QTest::newRow("read-only Davazire.inf, incomplete download")
        << QByteArray("[qmdatacont]\r\nclient_version=7\r\ndatabase_version=1\r\n") << QByteArray() << true << false
        << QByteArray("[qmdatacont]\r\nclient_version=7\r\ndatabase_version=1\r\n") << QStringList() << true;
}

void EndOfProgramTest::installStepEndsTheLoopWithoutClosing()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, staged);
    QFETCH(bool, readOnly);
    QFETCH(bool, downloadComplete);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, messages);
    QFETCH(bool, installed);

    au::test::writeFile(appFile(QStringLiteral("Davazire.inf")), local);
    if (readOnly) {
        makeReadOnly(appFile(QStringLiteral("Davazire.inf")));
    }
    au::test::writeFile(appFile(QStringLiteral("Version.ini")),
                        "[qmdatacont]\r\nclient_version=9\r\ndatabase_version=4\r\n");
    au::test::writeFile(appFile(QStringLiteral("Update/reports/a.rpt")), "new report");
    if (!staged.isEmpty()) {
        au::test::writeFile(appFile(QStringLiteral("Update/Davazire.inf")), staged);
    }

    const auto form = openWindow();
    au::Tfrmupload frmupload(appDir(), m_prompts.get());
    QTimer::singleShot(0, &frmupload, [&] { static_cast<void>(frmupload.InstallUpdate(downloadComplete)); });
    QVERIFY(runMessageLoop(&frmupload));

    QCOMPARE(au::test::readFile(appFile(QStringLiteral("Davazire.inf"))), expected);
    QCOMPARE(QFile::exists(appFile(QStringLiteral("reports/a.rpt"))), installed);
    QCOMPARE(m_prompts->messages, messages);
    QCOMPARE(m_prompts->failures, QStringList());
    // The loop ended with the window still open: nothing asked it to close.
    QVERIFY(form->isVisible());
}

void EndOfProgramTest::downloadEndsTheProgramWithoutClosing()
{
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const au::test::ProductFolder product(serverRoot.path() + QStringLiteral("/product"));
    product.version(8, 1);
    product.file("bin/quelmar.exe", "version 8 of the program");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}});
    const auto key = au::verify::minisign::SecretKey::generate();
    product.sign(key);
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = key.publicKey().base64();
    const QByteArray database = "server=127.0.0.1\r\nport=" + QByteArray::number(closedPort()) + "\r\n";
    au::test::writeFile(appFile(QStringLiteral("Davazire.inf")),
                        "[qmdatacont]\r\nproductdir=/product/\r\nclient_version=7\r\ndatapw=no\r\n" + database);

    const auto form = openWindow();
    au::Tfrmupload frmupload(appDir(), m_prompts.get());
    form->updater().setInstallStep(&frmupload.installStep());
    QVERIFY(form->Button2->isEnabled());

    // The click runs inside the message loop, as a person's click does; the install step then ends it.
    QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
    QVERIFY(runMessageLoop(form.get()));

    QCOMPARE(form->ListView1->topLevelItem(0)->text(4), QStringLiteral("完成"));
    QCOMPARE(au::test::readFile(appFile(QStringLiteral("quelmar.exe"))), QByteArray("version 8 of the program"));
    // Only the install step wrote: no update key was added and datapw kept its text.
    QCOMPARE(au::test::readFile(appFile(QStringLiteral("Davazire.inf"))),
             "[qmdatacont]\r\nproductdir=/product/\r\nclient_version=8\r\ndatapw=no\r\n" + database +
                 "database_version=1\r\n");
    QVERIFY(m_prompts->failures.isEmpty());
    QVERIFY(form->isVisible());
}

QTEST_MAIN(EndOfProgramTest)
#include "end_of_program_test.moc"
