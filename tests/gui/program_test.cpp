#include "app/program_start.h"
#include "app/tform1.h"
#include "common/log_file.h"
#include "db/descramble.h"
#include "harness/ftp_server.h"
#include "harness/product_folder.h"
#include "harness/queued_prompts.h"
#include "harness/test_paths.h"
#include "install/install_transaction.h"
#include "update/form/ui_texts.h"
#include "update/installation_lock.h"
#include "verify/minisign.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <tuple>

using au::test::QueuedPrompts;

namespace {

const QString kWindowOpens = QStringLiteral("info autoupdate.app: the window opens");

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort(); // nothing listens on it once the server goes
}

QByteArray readIfThere(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The program as a site starts it: which arguments open the window, which run without one, what the
// log says about the start, and how the window opens when the deployment settings are unusable.
class ProgramTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();

    void plainArgumentsOpenTheWindow_data();
    void plainArgumentsOpenTheWindow();
    void optionsRunWithoutWindow_data();
    void optionsRunWithoutWindow();
    void startLogNamesTheSettingsSourceButNoSecret();
    void unusableSettingsOpenTheWindowWithTheFailure();
    void aSecondUpdaterInTheFolderSaysSoAndDoesNothing();
    void theProgramsWindowChecksTheLock();
    void reasonsFollowTheLanguage_data();
    void reasonsFollowTheLanguage();
    void theLogKeepsTheTranscriptOnlyAtDebug_data();
    void theLogKeepsTheTranscriptOnlyAtDebug();
    void theSystemLogGetsTheLinesWithThePasswordMasked();
    void withoutADisplayTheWindowSaysToUseUpdate();
    void dirNamesTheInstallationAndNothingLandsBesideTheProgram();

private:
    [[nodiscard]] QString appFile(const QString& name) const { return m_appDir->filePath(name); }
    [[nodiscard]] QProcessEnvironment environment() const;

    std::unique_ptr<QTemporaryDir> m_appDir;
    QString m_program;
};

// A copy of the program in a folder of its own: it reads its settings and writes its log beside itself.
// Its servers are on loopback ports where nothing listens, so its check fails at once.
void ProgramTest::init()
{
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
    m_program = appFile(QStringLiteral("autoupdate"));
    QVERIFY(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), m_program));
    au::test::writeFile(appFile(QStringLiteral("autoupdate.ini")),
                        "[deployment]\r\ndefault_host=127.0.0.1\r\nftp_port=" + QByteArray::number(closedPort()) +
                            "\r\n");
    au::test::writeFile(
        appFile(QStringLiteral("Davazire.inf")),
        "[qmdatacont]\r\nupdate=127.0.0.1\r\nserver=127.0.0.1\r\nport=" + QByteArray::number(closedPort()) + "\r\n");
}

QProcessEnvironment ProgramTest::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("AUTOUPDATE_"))) {
            environment.remove(name);
        }
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The window's program is stopped from outside, which leaves its allocations in place.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return environment;
}

void ProgramTest::plainArgumentsOpenTheWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("verbose");
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("a shortcut's argument") << QStringList{QStringLiteral("/autostart")} << false;
    QTest::newRow("several") << QStringList{QStringLiteral("a"), QStringLiteral("b c")} << false;
    QTest::newRow("verbose") << QStringList{QStringLiteral("--verbose")} << true;
    QTest::newRow("verbose and a plain one") << QStringList{QStringLiteral("x"), QStringLiteral("--verbose")} << true;
}

void ProgramTest::plainArgumentsOpenTheWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, verbose);

    QProcess program;
    program.setProcessEnvironment(environment());
    program.start(m_program, arguments);
    QVERIFY(program.waitForStarted());
    const QString log = appFile(QStringLiteral("autoupdate.log"));
    const bool opened =
        QTest::qWaitFor([&] { return QString::fromUtf8(readIfThere(log)).contains(kWindowOpens); }, 60000);
    const bool stillRunning = program.state() == QProcess::Running;
    program.kill();
    program.waitForFinished();
    QVERIFY2(opened, readIfThere(log).constData());
    QVERIFY(stillRunning);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(err.contains(kWindowOpens), verbose);
    QVERIFY(!err.contains(QStringLiteral("Usage")));
}

void ProgramTest::optionsRunWithoutWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("-x")} << 64 << QString() << QStringLiteral("Usage");
    QTest::newRow("unknown option after a plain argument")
        << QStringList{QStringLiteral("plain"), QStringLiteral("--bogus")} << 64 << QString()
        << QStringLiteral("Usage");
    QTest::newRow("a lone dash") << QStringList{QStringLiteral("-")} << 64 << QString() << QStringLiteral("Usage");
    QTest::newRow("version after a plain argument") << QStringList{QStringLiteral("plain"), QStringLiteral("--version")}
                                                    << 0 << QStringLiteral("autoupdate ") << QString();
    QTest::newRow("help with verbose") << QStringList{QStringLiteral("--help"), QStringLiteral("--verbose")} << 0
                                       << QStringLiteral("--verbose") << QStringLiteral("autoupdate.app");
    QTest::newRow("check with a plain argument")
        << QStringList{QStringLiteral("--check"), QStringLiteral("plain")} << 1
        << QStringLiteral("status: 不能连接服务器，检测升级文件失败!") << QStringLiteral("error:");
}

void ProgramTest::optionsRunWithoutWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess program;
    QProcessEnvironment noDisplay = environment();
    noDisplay.remove(QStringLiteral("QT_QPA_PLATFORM")); // without a window the program needs none
    program.setProcessEnvironment(noDisplay);
    program.start(m_program, arguments);
    QVERIFY(program.waitForFinished(120000));
    const QString printed = QString::fromUtf8(program.readAllStandardOutput());
    const QString complained = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    QVERIFY2(printed.contains(out), qPrintable(printed));
    QVERIFY2(complained.contains(err), qPrintable(complained));
    const QByteArray log = readIfThere(appFile(QStringLiteral("autoupdate.log")));
    QVERIFY(log.contains(QByteArray("the program ends with exit status " + QByteArray::number(status))));
    QVERIFY(!log.contains(kWindowOpens.toUtf8()));
}

void ProgramTest::startLogNamesTheSettingsSourceButNoSecret()
{
    const au::ScrambleKey key{};
    const QByteArray scrambled = au::ScrambleText("file-password", key);
    au::test::writeFile(appFile(QStringLiteral("autoupdate.ini")),
                        "[deployment]\r\nftp_user=site\r\nftp_password=" + scrambled +
                            "\r\nftp_port=" + QByteArray::number(closedPort()) + "\r\n");
    QProcessEnvironment environment = this->environment();
    environment.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QStringLiteral("environment-password"));
    environment.insert(QStringLiteral("AUTOUPDATE_DEFAULT_HOST"), QStringLiteral("127.0.0.1"));

    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(m_program, {QStringLiteral("--check"), QStringLiteral("--verbose")});
    QVERIFY(program.waitForFinished(120000));
    const QByteArray err = program.readAllStandardError();
    const QByteArray log = readIfThere(appFile(QStringLiteral("autoupdate.log")));

    const QByteArray source = "deployment settings: " + QFile::encodeName(appFile(QStringLiteral("autoupdate.ini"))) +
                              ", variables AUTOUPDATE_DEFAULT_HOST, AUTOUPDATE_FTP_PASSWORD";
    QVERIFY2(log.contains(source), log.constData());
    QVERIFY(log.contains("info autoupdate.app: autoupdate "));
    QVERIFY(log.contains(" starts in "));
    for (const QByteArray& secret : {QByteArray("environment-password"), scrambled}) {
        QVERIFY2(!log.contains(secret), log.constData());
        QVERIFY2(!err.contains(secret), err.constData());
    }
}

void ProgramTest::unusableSettingsOpenTheWindowWithTheFailure()
{
    const QString failure = QStringLiteral("The setting ftp_port must be a port number from 1 to 65535.");
    QueuedPrompts prompts;
    au::UpdaterOptions options;
    options.appDir = m_appDir->path() + QLatin1Char('/');
    options.prompts = &prompts;
    QFile::remove(appFile(QStringLiteral("Davazire.inf")));

    au::TForm1 form(options, failure);
    form.show();
    QVERIFY(form.isVisible());
    QCOMPARE(form.StatusBar1->currentMessage(), au::texts::checkFailed());
    QCOMPARE(prompts.failures, QStringList{failure});
    QCOMPARE(form.Edit2->text(), QString());

    // A check cannot run on a guess either: it says the same again.
    form.Button1Click(&form);
    QCOMPARE(prompts.failures, (QStringList{failure, failure}));
    QCOMPARE(form.StatusBar1->currentMessage(), au::texts::checkFailed());

    // Nothing was read, so closing writes nothing.
    QVERIFY(form.close());
    QVERIFY(!QFile::exists(appFile(QStringLiteral("Davazire.inf"))));
    QVERIFY(!QFile::exists(appFile(QStringLiteral("Update"))));
}

// While one updater works in a folder, a second one started there reaches no server and writes nothing:
// without a window it says why and exits, and its window opens only to say so.
void ProgramTest::aSecondUpdaterInTheFolderSaysSoAndDoesNothing()
{
    const QString appDir = m_appDir->path() + QLatin1Char('/');
    const au::InstallationLock first(appDir);
    QVERIFY(first.held());
    const QByteArray davazire = readIfThere(appFile(QStringLiteral("Davazire.inf")));

    QProcess second;
    QProcessEnvironment noDisplay = environment();
    noDisplay.remove(QStringLiteral("QT_QPA_PLATFORM"));
    second.setProcessEnvironment(noDisplay);
    second.start(m_program, {QStringLiteral("--update")});
    QVERIFY(second.waitForFinished(120000));
    const QString complained = QString::fromUtf8(second.readAllStandardError());
    QCOMPARE(second.exitCode(), 1);
    const QString holder = QStringLiteral("Another updater (process %1 ").arg(QCoreApplication::applicationPid());
    QVERIFY2(complained.contains(holder), qPrintable(complained));
    QVERIFY2(complained.contains(QStringLiteral("Wait until it has finished")), qPrintable(complained));
    QCOMPARE(readIfThere(appFile(QStringLiteral("Davazire.inf"))), davazire);
    QVERIFY(!QFile::exists(appFile(QStringLiteral("Update"))));

    // The window of a second updater: the reason on the status line and in the failure box, no check.
    const au::InstallationLock refused(appDir);
    QVERIFY(!refused.held());
    QueuedPrompts prompts;
    au::UpdaterOptions options;
    options.appDir = appDir;
    options.prompts = &prompts;
    au::TForm1 form(options, refused.refusal(), au::texts::anotherUpdaterRunning());
    form.show();
    QCOMPARE(form.StatusBar1->currentMessage(), au::texts::anotherUpdaterRunning());
    QCOMPARE(prompts.failures, QStringList{refused.refusal()});
    QVERIFY(form.close());
    QCOMPARE(readIfThere(appFile(QStringLiteral("Davazire.inf"))), davazire);
    QVERIFY(!QFile::exists(appFile(QStringLiteral("Update"))));
}

// The program itself, started without options while another updater holds the folder: its window says
// so in its failure box, before it opens, and nothing else happens: no check (which would reach for the
// servers and create Update/), nothing written.
void ProgramTest::theProgramsWindowChecksTheLock()
{
    const QString appDir = m_appDir->path() + QLatin1Char('/');
    const au::InstallationLock first(appDir);
    QVERIFY(first.held());
    const QByteArray davazire = readIfThere(appFile(QStringLiteral("Davazire.inf")));
    const QString holder = QStringLiteral("Another updater (process %1 ").arg(QCoreApplication::applicationPid());
    // The first updater's install, under way: a new file journalled and in place, nothing committed. A
    // second updater that recovered it would undo a live install. The journal names the file as an
    // install does, below the installation, so that a recovery would undo it rather than refuse it.
    au::InstallTransaction running(QFile::encodeName(m_appDir->path()));
    running.journal({{au::InstallTransaction::Entry::Added, "new.dll", {}, {}}});
    au::test::writeFile(appFile(QStringLiteral("new.dll")), "being installed");
    const QByteArray journal = readIfThere(appFile(QStringLiteral(".autoupdate-install/journal")));
    QVERIFY(!journal.isEmpty());

    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(m_program, QStringList());
    QVERIFY(second.waitForStarted());
    const QString log = appFile(QStringLiteral("autoupdate.log"));
    // Whichever comes first: the refusal, or a window that opened without one.
    const bool settled = QTest::qWaitFor(
        [&] {
            const QString written = QString::fromUtf8(readIfThere(log));
            return written.contains(holder) || written.contains(kWindowOpens);
        },
        60000);
    // A check would follow at once; give it the time to show, though a correct run has none to show.
    QTest::qWait(2000);
    const bool stillRunning = second.state() == QProcess::Running;
    second.kill();
    second.waitForFinished();
    const QString written = QString::fromUtf8(readIfThere(log));
    QVERIFY2(settled, qPrintable(written));
    QVERIFY2(written.contains(QStringLiteral("warning autoupdate.update: [E-LOCK] ") + holder), qPrintable(written));
    // The window waits on its failure box; it does not open on a check.
    QVERIFY(stillRunning);
    QVERIFY2(!written.contains(kWindowOpens), qPrintable(written));
    QVERIFY2(!written.contains(QStringLiteral("autoupdate.ftp")), qPrintable(written));
    QCOMPARE(readIfThere(appFile(QStringLiteral("Davazire.inf"))), davazire);
    QVERIFY(!QFile::exists(appFile(QStringLiteral("Update"))));
    QCOMPARE(readIfThere(appFile(QStringLiteral(".autoupdate-install/journal"))), journal);
    QCOMPARE(readIfThere(appFile(QStringLiteral("new.dll"))), QByteArray("being installed"));
}

void ProgramTest::reasonsFollowTheLanguage_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("a Chinese desktop") << QStringLiteral("zh_CN.UTF-8") << QByteArray() << true;
    QTest::newRow("LANG=C") << QStringLiteral("C") << QByteArray() << false;
    QTest::newRow("a Chinese desktop, language=en") << QStringLiteral("zh_CN.UTF-8") << QByteArray("en") << false;
    QTest::newRow("LANG=C, language=zh_CN") << QStringLiteral("C") << QByteArray("zh_CN") << true;
    QTest::newRow("language=auto follows LANG") << QStringLiteral("zh_CN.UTF-8") << QByteArray("auto") << true;
}

// The command line speaks the desktop's language (LANG) unless the site's language setting says
// otherwise: the reason after "error:" and a failed row's reason are for people; every line keeps its
// format, the fixed texts stay, and the log stays English with the same reason code.
void ProgramTest::reasonsFollowTheLanguage()
{
    QFETCH(QString, lang);
    QFETCH(QByteArray, setting);
    QFETCH(bool, chinese);

    // One signed release, served first with a version.ini longer than signed, then whole but for a file
    // that its signed list names.
    QTemporaryDir serverRoot;
    QVERIFY(serverRoot.isValid());
    const auto key = au::verify::minisign::SecretKey::generate();
    const au::test::ProductFolder product(serverRoot.filePath(QStringLiteral("product")));
    product.version(8, 1);
    product.file("bin/quelmar.exe", "version 8");
    product.manifest("8.ini", {{"bin/quelmar.exe", "BIN"}});
    product.sign(key);
    const QString versionFile = serverRoot.filePath(QStringLiteral("product/version.ini"));
    const QByteArray signedVersion = readIfThere(versionFile);
    au::test::writeFile(versionFile, signedVersion + "client_version=9\r\n");
    au::test::FtpServer server(serverRoot.path());
    au::test::writeFile(appFile(QStringLiteral("autoupdate.ini")),
                        "[deployment]\r\ndefault_host=127.0.0.1\r\nftp_port=" + QByteArray::number(server.port()) +
                            "\r\nrecheck_wait=0\r\npublic_key=" + key.publicKey().base64() +
                            (setting.isEmpty() ? QByteArray() : "\r\nlanguage=" + setting) + "\r\n");
    QProcessEnvironment environment = this->environment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
        environment.remove(QString::fromLatin1(variable));
    }
    environment.insert(QStringLiteral("LANG"), lang);
    environment.insert(QStringLiteral("AUTOUPDATE_FTP_USER"), QString::fromLatin1(server.options().user));
    environment.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QString::fromLatin1(server.options().password));
    au::test::writeFile(
        appFile(QStringLiteral("Davazire.inf")),
        "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=7\r\nserver=127.0.0.1"
        "\r\nport=" +
            QByteArray::number(closedPort()) + "\r\n");
    const auto run = [&](const QString& option) {
        QStringList arguments{option};
        if (option == QLatin1String("--update")) {
            arguments << QStringLiteral("--no-launch");
        }
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(m_program, arguments);
        const bool finished = program.waitForFinished(120000);
        return std::make_tuple(finished ? program.exitCode() : -1, QString::fromUtf8(program.readAllStandardOutput()),
                               QString::fromUtf8(program.readAllStandardError()));
    };
    const auto says = [chinese](const QString& text, const char* inChinese, const char* inEnglish) {
        return text.contains(QString::fromUtf8(chinese ? inChinese : inEnglish)) &&
               !text.contains(QString::fromUtf8(chinese ? inEnglish : inChinese));
    };

    const auto [checkStatus, checkOut, checkErr] = run(QStringLiteral("--check"));
    QCOMPARE(checkStatus, 1);
    QVERIFY2(checkErr.contains(QLatin1String("error: [E-SIG-SIZE] ")), qPrintable(checkErr));
    QVERIFY2(says(checkErr, "服务器上的 version.ini 比签名时的大小",
                  "version.ini on the server is longer than its signed size"),
             qPrintable(checkErr));
    QVERIFY2(checkOut.contains(QStringLiteral("status: ") + au::texts::releaseRefused()), qPrintable(checkOut));

    au::test::writeFile(versionFile, signedVersion);
    QVERIFY(QFile::remove(serverRoot.filePath(QStringLiteral("product/bin/quelmar.exe"))));
    const auto [updateStatus, updateOut, updateErr] = run(QStringLiteral("--update"));
    QVERIFY2(updateStatus == 2, qPrintable(updateErr + updateOut));
    const QString row =
        QStringLiteral("row: bin/quelmar.exe\t") + au::texts::rowFailed() + QStringLiteral("\t[E-FTP-FETCH] ");
    QVERIFY2(updateOut.contains(row), qPrintable(updateOut));
    QVERIFY2(
        says(updateOut, "FTP 服务器拒绝了 /product/bin/quelmar.exe", "The FTP server refused /product/bin/quelmar.exe"),
        qPrintable(updateOut));

    // The log is for the people who support sites: English, with the code the site's screen showed.
    const QString log = QString::fromUtf8(readIfThere(appFile(QStringLiteral("autoupdate.log"))));
    QVERIFY2(log.contains(QLatin1String("[E-SIG-SIZE] version.ini on the server is longer than its signed size")),
             qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("[E-FTP-FETCH] The FTP server refused /product/bin/quelmar.exe")),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("服务器")), qPrintable(log));
}

void ProgramTest::theLogKeepsTheTranscriptOnlyAtDebug_data()
{
    QTest::addColumn<QByteArray>("level");
    QTest::addColumn<bool>("transcript");
    QTest::addColumn<bool>("events");
    QTest::newRow("info, the default") << QByteArray() << false << true;
    QTest::newRow("debug") << QByteArray("debug") << true << true;
    QTest::newRow("warning") << QByteArray("warning") << false << false;
}

// A scheduled run against a server that greets and refuses the login: at info the log says what
// happened in a few lines, at debug it holds every command and reply, at warning only what failed.
void ProgramTest::theLogKeepsTheTranscriptOnlyAtDebug()
{
    QFETCH(QByteArray, level);
    QFETCH(bool, transcript);
    QFETCH(bool, events);
    QTemporaryDir serverRoot;
    au::test::FtpServer server(serverRoot.path());
    au::test::writeFile(
        appFile(QStringLiteral("autoupdate.ini")),
        "[deployment]\r\nftp_user=nobody-here\r\nftp_password=\r\nftp_port=" + QByteArray::number(server.port()) +
            (level.isEmpty() ? QByteArray() : "\r\nlog_level=" + level) + "\r\n");
    QProcess program;
    QProcessEnvironment noDisplay = environment();
    noDisplay.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(noDisplay);
    program.start(m_program, {QStringLiteral("--check")});
    QVERIFY(program.waitForFinished(120000));
    QCOMPARE(program.exitCode(), 1);
    const QByteArray log = readIfThere(appFile(QStringLiteral("autoupdate.log")));
    QVERIFY2(log.contains("autoupdate.ftp: command > USER nobody-here") == transcript, log.constData());
    QCOMPARE(log.contains("info autoupdate.app: autoupdate "), events);
    QVERIFY2(log.contains("warning autoupdate.update: the check failed"), log.constData());
    QVERIFY(!log.contains(" debug ") || transcript);
}

// log=syslog and log=journal send the log's lines to the system's log (which the journal reads),
// masked as in the file, and nothing to autoupdate.log. The program runs in a mount namespace of its
// own whose /dev/log is a socket of this test.
void ProgramTest::theSystemLogGetsTheLinesWithThePasswordMasked()
{
    if (::geteuid() != 0) {
        QSKIP("a private /dev/log needs root");
    }
    QTemporaryDir devices;
    QVERIFY(devices.isValid());
    const QByteArray socketPath = QFile::encodeName(devices.filePath(QStringLiteral("log")));
    const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(receiver >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(static_cast<std::size_t>(socketPath.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<std::size_t>(socketPath.size()));
    QCOMPARE(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    for (const char* destination : {"syslog", "journal"}) {
        QFile::remove(appFile(QStringLiteral("autoupdate.log")));
        QTemporaryDir serverRoot;
        au::test::FtpServer server(serverRoot.path(),
                                   au::test::FtpServer::Options{.password = "pw-Zq81x", .echoPassword = true});
        au::test::writeFile(appFile(QStringLiteral("autoupdate.ini")),
                            "[deployment]\r\nlog=" + QByteArray(destination) + "\r\nlog_level=debug\r\nftp_user=" +
                                server.options().user + "\r\nftp_port=" + QByteArray::number(server.port()) + "\r\n");
        QProcessEnvironment noDisplay = environment();
        noDisplay.remove(QStringLiteral("QT_QPA_PLATFORM"));
        noDisplay.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QStringLiteral("pw-Zq81x"));
        QProcess program;
        program.setProcessEnvironment(noDisplay);
        const QString script = QStringLiteral(
            "for n in null zero random urandom; do : > \"$0/$n\" && mount --bind /dev/$n \"$0/$n\" || exit 90; done; "
            "mount --rbind \"$0\" /dev || exit 91; exec \"$@\"");
        program.start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                                  QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                  script, devices.path(), m_program, QStringLiteral("--check")});
        // Read while it runs: a full socket would hold the program's next line back, as syslog does.
        QByteArray received;
        char buffer[65536];
        const auto drain = [&] {
            for (;;) {
                const ssize_t got = ::recv(receiver, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    return;
                }
                received += QByteArray(buffer, static_cast<qsizetype>(got)) + '\n';
            }
        };
        QVERIFY(program.waitForStarted());
        const bool finished = QTest::qWaitFor(
            [&] {
                drain();
                return program.state() == QProcess::NotRunning;
            },
            120000);
        drain();
        QVERIFY(finished);
        QVERIFY2(program.exitCode() == 1, program.readAllStandardError().constData());
        QVERIFY2(received.contains("autoupdate["), received.constData());
        QVERIFY2(received.contains("autoupdate.app: autoupdate "), received.constData());
        QVERIFY2(received.contains("autoupdate.ftp: command > PASS ****"), received.constData());
        QVERIFY2(received.contains("Login successful with password ****."), received.constData());
        QVERIFY2(!received.contains("pw-Zq81x"), received.constData());
        QVERIFY(!QFile::exists(appFile(QStringLiteral("autoupdate.log"))));
    }
    ::close(receiver);
}

// Started without options and without a display (cron, a service), the program says what to run
// instead and exits with 1, rather than Qt aborting with a core.
void ProgramTest::withoutADisplayTheWindowSaysToUseUpdate()
{
    QProcess program;
    QProcessEnvironment noDisplay = environment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        noDisplay.remove(QString::fromLatin1(name));
    }
    program.setProcessEnvironment(noDisplay);
    program.start(m_program, {QStringLiteral("/autostart")});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(err.startsWith(QStringLiteral("error: ")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("use --update for unattended runs")), qPrintable(err));
    QVERIFY(!QFile::exists(appFile(QStringLiteral("Update"))));
}

// One program for an installation elsewhere: with --dir (or AUTOUPDATE_DIR) its settings come from the
// installation and its log, lock, staging tree and state go there; the program's own folder gets
// nothing.
void ProgramTest::dirNamesTheInstallationAndNothingLandsBesideTheProgram()
{
    QTemporaryDir installation;
    QVERIFY(installation.isValid());
    const QString folder = installation.path() + QLatin1Char('/');
    QVERIFY(QFile::rename(appFile(QStringLiteral("autoupdate.ini")), folder + QStringLiteral("autoupdate.ini")));
    QVERIFY(QFile::rename(appFile(QStringLiteral("Davazire.inf")), folder + QStringLiteral("Davazire.inf")));
    const QStringList beside = QDir(m_appDir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const bool fromEnvironment : {false, true}) {
        QProcess program;
        QProcessEnvironment noDisplay = environment();
        noDisplay.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QStringList arguments{QStringLiteral("--check")};
        if (fromEnvironment) {
            noDisplay.insert(QStringLiteral("AUTOUPDATE_DIR"), installation.path());
        } else {
            arguments = QStringList{QStringLiteral("--dir"), installation.path()} + arguments;
        }
        program.setProcessEnvironment(noDisplay);
        program.start(m_program, arguments);
        QVERIFY(program.waitForFinished(120000));
        QCOMPARE(program.exitCode(), 1); // nothing listens on the configured port
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        QVERIFY2(out.contains(QStringLiteral("status: 不能连接服务器，检测升级文件失败!")), qPrintable(out));
        QCOMPARE(QDir(m_appDir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), beside);
        const QByteArray log = readIfThere(folder + QStringLiteral("autoupdate.log"));
        QVERIFY2(log.contains(QByteArray("starts in " + QFile::encodeName(folder))), log.constData());
        QVERIFY(QFileInfo(folder + QStringLiteral("Update")).isDir());
    }
    QProcess missing;
    missing.start(m_program,
                  {QStringLiteral("--dir"), folder + QStringLiteral("not-there"), QStringLiteral("--check")});
    QVERIFY(missing.waitForFinished(60000));
    QCOMPARE(missing.exitCode(), 1);
    QVERIFY(QString::fromUtf8(missing.readAllStandardError()).contains(QStringLiteral("is not a folder")));
    QProcess empty;
    empty.start(m_program, {QStringLiteral("--check"), QStringLiteral("--dir")});
    QVERIFY(empty.waitForFinished(60000));
    QCOMPARE(empty.exitCode(), 64);
}

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
