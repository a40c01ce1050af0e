#include "app/bitmap_button.h"
#include "app/tfrmupload.h"
#include "common/error.h"
#include "common/log_file.h"
#include "harness/ftp_server.h"
#include "harness/product_folder.h"
#include "harness/test_paths.h"
#include "update/deployment/deployment_settings.h"
#include "update/deployment/translations.h"
#include "update/form/ui_texts.h"
#include "verify/minisign.h"
#include "window_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>
#include <optional>

using au::test::closedPort;

// What a person at a site reads when something goes wrong, in the site's language: the failure box of
// a refused release, the box of unusable settings, a failed row's tool tip and the message about update
// scripts that did not run. The window's fixed texts stay as they are in every language, the log stays
// English, and a box and its log line carry the same reason code.
class WindowLanguageTest : public QObject, private au::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { setUpWindow(); }
    void cleanup() { m_translations.reset(); }

    void refusedReleaseBox_data();
    void refusedReleaseBox();
    void expiredReleaseOpensWithoutABox_data();
    void expiredReleaseOpensWithoutABox();
    void unusableSettingsBox_data();
    void unusableSettingsBox();
    void scriptsNotRunMessageAndRowTip_data();
    void scriptsNotRunMessageAndRowTip();

private:
    // Every test runs once in Chinese and once in English; the row names the language setting.
    static void addLanguages();
    void useLanguage();
    [[nodiscard]] bool chinese() const;
    // text holds the Chinese fragment in Chinese and the English one in English, and never the other.
    void expectLanguage(const QString& text, const char* chineseFragment, const char* englishFragment) const;
    [[nodiscard]] QString log() const;

    std::optional<au::Translations> m_translations;
};

void WindowLanguageTest::addLanguages()
{
    QTest::addColumn<QString>("language");
}

void WindowLanguageTest::useLanguage()
{
    QFETCH(QString, language);
    m_translations.emplace(language);
    QCOMPARE(m_translations->translated(), language == QLatin1String("zh_CN"));
}

bool WindowLanguageTest::chinese() const
{
    return m_translations && m_translations->translated();
}

void WindowLanguageTest::expectLanguage(const QString& text, const char* chineseFragment,
                                        const char* englishFragment) const
{
    const QString wanted = QString::fromUtf8(chinese() ? chineseFragment : englishFragment);
    const QString other = QString::fromUtf8(chinese() ? englishFragment : chineseFragment);
    QVERIFY2(text.contains(wanted), qPrintable(text));
    QVERIFY2(!text.contains(other), qPrintable(text));
}

QString WindowLanguageTest::log() const
{
    return QString::fromUtf8(au::test::readFile(m_appDir->filePath(QStringLiteral("autoupdate.log"))));
}

void WindowLanguageTest::refusedReleaseBox_data()
{
    addLanguages();
    QTest::newRow("Chinese") << QStringLiteral("zh_CN");
    QTest::newRow("English") << QStringLiteral("en");
}

// The server's version.ini is longer than the publisher signed it: the failure box says so in the
// site's language with the code E-SIG-SIZE, and the log line says it in English with the same code.
void WindowLanguageTest::refusedReleaseBox()
{
    useLanguage();
    const au::LogFile logFile(appDir(), false);
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const au::test::ProductFolder product(serverRoot.path() + QStringLiteral("/product"));
    product.version(8, 1);
    product.file("bin/quelmar.exe", "version 8");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}});
    const auto key = au::verify::minisign::SecretKey::generate();
    product.sign(key);
    QFile version(serverRoot.filePath(QStringLiteral("product/version.ini")));
    QVERIFY(version.open(QIODevice::Append));
    version.write("client_version=9\r\n");
    version.close();
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = key.publicKey().base64();
    m_deployment.recheckWait = std::chrono::seconds(0);
    au::test::writeFile(davazire(), "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=7\r\n");

    const auto form = openWindow();

    QCOMPARE(m_prompts->failures.size(), 1);
    const QString box = m_prompts->failures.first();
    QVERIFY2(box.startsWith(QLatin1String("[E-SIG-SIZE] ")), qPrintable(box));
    expectLanguage(box, "服务器上的 version.ini 比签名时的大小",
                   "version.ini on the server is longer than its signed size");
    // The status line is one of the window's fixed texts, the same in every language.
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::releaseRefused());
    // Qt's own buttons of that box speak the same language.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"),
             chinese() ? QStringLiteral("确定") : QStringLiteral("OK"));

    const QString logged = log();
    QVERIFY2(logged.contains(QLatin1String("[E-SIG-SIZE] version.ini on the server is longer than its signed size")),
             qPrintable(logged));
    QVERIFY2(!logged.contains(QStringLiteral("签名")), qPrintable(logged));
}

void WindowLanguageTest::expiredReleaseOpensWithoutABox_data()
{
    addLanguages();
    QTest::newRow("Chinese") << QStringLiteral("zh_CN");
    QTest::newRow("English") << QStringLiteral("en");
}

// A release whose signature has expired puts no box in front of the window in any language: the window
// opens as when the server cannot be reached, the status line says what happened and whom to tell, and
// the log has the reason with its code.
void WindowLanguageTest::expiredReleaseOpensWithoutABox()
{
    useLanguage();
    const au::LogFile logFile(appDir(), false);
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const au::test::ProductFolder product(serverRoot.path() + QStringLiteral("/product"));
    product.version(8, 1);
    product.file("bin/quelmar.exe", "version 8");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}});
    const auto key = au::verify::minisign::SecretKey::generate();
    au::verify::ReleaseStatement statement = product.statement();
    statement.issuedAt -= 40LL * 86400;
    statement.expiresAt = statement.issuedAt + 30LL * 86400;
    product.signAs(key, statement);
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = key.publicKey().base64();
    m_deployment.recheckWait = std::chrono::seconds(0);
    au::test::writeFile(davazire(), "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=7\r\n");

    const auto form = openWindow();

    QVERIFY2(m_prompts->failures.isEmpty(), qPrintable(m_prompts->failures.join(QLatin1Char('|'))));
    QVERIFY(m_prompts->messages.isEmpty());
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::releaseExpired());
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    QCOMPARE(form->ListView1->topLevelItemCount(), 0);
    const QString logged = log();
    QVERIFY2(logged.contains(QLatin1String("the update server's release has expired; tell the software vendor to "
                                           "renew it: [E-SIG-EXPIRED] The signed release expired on")),
             qPrintable(logged));
}

void WindowLanguageTest::unusableSettingsBox_data()
{
    addLanguages();
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("chineseFragment");
    QTest::addColumn<QByteArray>("englishFragment");
    for (const char* language : {"zh_CN", "en"}) {
        const QString name = QString::fromLatin1(language);
        QTest::addRow("%s: a port that is no port", language)
            << name << QStringLiteral("AUTOUPDATE_FTP_PORT") << QStringLiteral("70000")
            << QByteArray("设置 ftp_port（autoupdate.ini）必须是 1 到 65535 之间的端口号")
            << QByteArray("The setting ftp_port must be a port number from 1 to 65535.");
        QTest::addRow("%s: a language nobody knows", language)
            << name << QStringLiteral("AUTOUPDATE_LANGUAGE") << QStringLiteral("klingon")
            << QByteArray("设置 language（autoupdate.ini）必须是 auto、zh_CN 或 en")
            << QByteArray("The setting language must be auto, zh_CN or en.");
    }
}

// The settings refuse the run as the program's start does: the box says which setting and what it must
// be, in the site's language; nothing is opened or written.
void WindowLanguageTest::unusableSettingsBox()
{
    useLanguage();
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QByteArray, chineseFragment);
    QFETCH(QByteArray, englishFragment);

    QProcessEnvironment environment;
    environment.insert(variable, value);
    QString failure;
    try {
        static_cast<void>(au::DeploymentSettings::load(appDir(), environment));
    } catch (const au::Failure& refused) {
        QCOMPARE(refused.reasonCode().text(), QStringLiteral("E-SETTING"));
        failure = refused.shown();
    }
    QVERIFY(!failure.isEmpty());
    au::UpdaterOptions options;
    options.appDir = appDir();
    options.prompts = m_prompts.get();
    const auto form = std::make_unique<au::TForm1>(options, failure);

    QCOMPARE(m_prompts->failures.size(), 1);
    QVERIFY2(m_prompts->failures.first().startsWith(QLatin1String("[E-SETTING] ")),
             qPrintable(m_prompts->failures.first()));
    expectLanguage(m_prompts->failures.first(), chineseFragment.constData(), englishFragment.constData());
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::checkFailed());
    QVERIFY(!QFile::exists(davazire()));
}

void WindowLanguageTest::scriptsNotRunMessageAndRowTip_data()
{
    addLanguages();
    QTest::newRow("Chinese") << QStringLiteral("zh_CN");
    QTest::newRow("English") << QStringLiteral("en");
}

// The database cannot be reached at the check: nothing of the release is installed, the script does not
// run, the rows' tool tips say why and the box says that the release was not installed and why, in the
// site's language; the rows' statuses and the status line keep their fixed texts, and the window stays
// open.
void WindowLanguageTest::scriptsNotRunMessageAndRowTip()
{
    useLanguage();
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const au::test::ProductFolder product(serverRoot.path() + QStringLiteral("/product"));
    product.version(8, 2);
    product.file("bin/quelmar.exe", "version 8 of the program");
    product.file("scripts/00000002.sql", "insert into notes values (2, 'two');\n");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}, {"scripts/00000002.sql", "SCRIPTS"}});
    const auto key = au::verify::minisign::SecretKey::generate();
    product.sign(key);
    au::test::FtpServer server(serverRoot.path());
    m_deployment.ftpPort = server.port();
    m_deployment.publicKey = key.publicKey().base64();
    au::test::writeFile(davazire(), "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=7\r\n"
                                    "database_version=1\r\ndatapw=0\r\nserver=127.0.0.1\r\nport=" +
                                        QByteArray::number(closedPort()) + "\r\n");

    const auto form = openWindow();
    au::Tfrmupload frmupload(appDir(), m_prompts.get());
    form->updater().setInstallStep(&frmupload.installStep());
    QVERIFY(form->Button2->isEnabled());
    QTimer::singleShot(0, form.get(), [&] {
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QCoreApplication::exit(0); // the download is over and the window stays open
    });
    QTimer::singleShot(std::chrono::minutes(2), form.get(), [] { QCoreApplication::exit(99); }); // a hang guard only
    QCOMPARE(QCoreApplication::exec(), 0);

    QCOMPARE(m_prompts->messages.size(), 1);
    const QString message = m_prompts->messages.first();
    QVERIFY2(message.startsWith(au::texts::notInstalled()), qPrintable(message));
    expectLanguage(message, "检测时无法连接数据库", "could not be reached at the check");
    QCOMPARE(form->StatusBar1->currentMessage(), au::texts::notInstalled());
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!QFileInfo::exists(appDir() + QStringLiteral("quelmar.exe")));

    const QTreeWidgetItem* program = form->ListView1->topLevelItem(0);
    QCOMPARE(program->text(4), au::texts::rowNotInstalled());
    expectLanguage(program->toolTip(4), "检测时无法连接数据库", "could not be reached at the check");
    const QTreeWidgetItem* script = form->ListView1->topLevelItem(1);
    QCOMPARE(script->text(4), au::texts::rowFailed());
    QVERIFY2(script->toolTip(4).startsWith(QLatin1String("[E-DB] ")), qPrintable(script->toolTip(4)));
    expectLanguage(script->toolTip(4), "检测时无法连接数据库", "could not be reached at the check");
}

QTEST_MAIN(WindowLanguageTest)
#include "window_language_test.moc"
