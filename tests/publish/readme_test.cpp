// The README's publishing workflow, run word for word as a vendor would run it: its settings file (with
// the test's servers in place of the example hosts), then each command of its block, against pure-ftpd
// over TLS; then a site's autoupdate --update installs the release. A README whose commands stop working
// fails here.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "verify/process_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <pwd.h>

namespace au::test {
namespace {

// The same eight bytes stand as the hex text 5A3C96E1F0874B2D in the scramble_key line of the
// sites' autoupdate.ini. ScrambleText uses the bytes, the site is told the text, so change both
// forms together, or the key a site reads is not the one its ftp_password was scrambled with.
const ScrambleKey kScrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};

// The lines of the fenced block that follows the README line holding marker.
QStringList blockAfter(const QString& readme, const QString& marker)
{
    const QStringList lines = readme.split(QLatin1Char('\n'));
    qsizetype at = 0;
    // The first line that contains marker anywhere wins. The markers in use differ in their last
    // words alone (this block, this folder, this rollout, this key), so a shortened one would pick
    // whichever block comes first in the README.
    while (at < lines.size() && !lines[at].contains(marker)) {
        ++at;
    }
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns a list. After a miss, at is already past the last line, the loop below
    // does not run, and the caller gets an empty list to fail on.
    EXPECT_LT(at, lines.size()) << "the README has no line " << marker.toStdString();
    QStringList block;
    bool inside = false;
    // Text between the marker and the fence is skipped. The first fence opens the block, with or
    // without a language name after the backticks, and the next one ends it. Blank lines inside
    // are kept, so they count in the sizes the tests check.
    for (++at; at < lines.size(); ++at) {
        if (lines[at].startsWith(QLatin1String("```"))) {
            if (inside) {
                break;
            }
            inside = true;
            continue;
        }
        if (inside) {
            block.append(lines[at]);
        }
    }
    return block;
}

// Maps each file's path below folder to its content, so trees under different roots compare equal
// when they hold the same files. Hidden files are included, which makes a dot-named temporary file
// left by an upload show up as a difference. Empty folders do not appear, and a missing folder
// gives an empty map.
std::map<QString, QByteArray> treeOf(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = readFile(path);
    }
    return files;
}

// Changes the owner of the folder itself and of nothing below it, so the tests call it on freshly
// made, empty folders before the server starts. Giving a folder to another account normally needs
// root. A failed ASSERT here leaves this helper but not the test that called it; the test goes on
// with the failure recorded.
void giveToFtpAccount(const QString& folder)
{
    const passwd* const account = ::getpwnam("ftp");
    ASSERT_NE(account, nullptr) << "the system has no ftp account";
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), account->pw_uid, account->pw_gid), 0);
}

TEST(Readme, ThePublishingWorkflowRunsAsWrittenAndASiteInstallsTheRelease)
{
    const QString readme = QString::fromUtf8(readFile(sourceDir() + QStringLiteral("/README.md")));
    const QStringList settings = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp publishes with"));
    const QStringList commands = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp runs this block"));
    ASSERT_FALSE(settings.isEmpty());
    // At least four, not exactly four: blank lines count here, and the loop that runs the commands
    // skips them.
    ASSERT_GE(commands.size(), 4);

    // Declared before the FTP server, so it is destroyed after it: the server object is gone
    // before the folder it serves is deleted.
    QTemporaryDir root;
    const QString work = root.filePath(QStringLiteral("vendor"));
    const QString server = root.filePath(QStringLiteral("server"));
    const QString site = root.filePath(QStringLiteral("site"));
    // One server plays both of the README's hosts, so their files are kept apart by path:
    // /qmxt_autoupdate for the update server and /pub for the mirror. mkpath also makes the parent
    // folder server on the way.
    for (const QString& folder :
         QStringList{work, server + QStringLiteral("/qmxt_autoupdate"), server + QStringLiteral("/pub"), site}) {
        QDir().mkpath(folder);
    }
    giveToFtpAccount(server + QStringLiteral("/qmxt_autoupdate"));
    giveToFtpAccount(server + QStringLiteral("/pub"));
    const TlsFtpServer ftp(TlsFtpServerKind::PureFtpd, server, FtpServerProtection::Tls, FtpServerAccess::ReadWrite);
    const QString host = QStringLiteral("ftp://%1@127.0.0.1:%2/").arg(QString::fromLatin1(ftp.user())).arg(ftp.port());
    const QString ca = TestCertificates::shared().caFile;

    // The README's settings, with the test's servers for the example hosts and the test's authority.
    QStringList written;
    // The loop takes a copy of each line because replace changes it in place. A tls_ca line goes
    // directly after each tls= line, not at the end of the file, so that it falls in the same
    // server's section. A server with tls=off gets none, having no certificate to check.
    for (QString line : settings) {
        line.replace(QStringLiteral("ftp://vendor@ftp.example.com/"), host);
        line.replace(QStringLiteral("ftp://vendor@mirror.example.net/"), host);
        written.append(line);
        if (line.startsWith(QLatin1String("tls=")) && line != QLatin1String("tls=off")) {
            written.append(QStringLiteral("tls_ca=") + ca);
        }
    }
    writeFile(work + QStringLiteral("/autoupdate-publish.ini"), written.join(QLatin1Char('\n')).toUtf8() + '\n');
    // Both password files hold the same password, since both hosts are the one test server.
    writeFile(work + QStringLiteral("/ftp-password"), ftp.password() + '\n');
    writeFile(work + QStringLiteral("/mirror-password"), ftp.password() + '\n');
    // What the vendor built: a program, a helper program, data, and notes saved as UTF-8.
    writeFile(work + QStringLiteral("/new-release/quelmar.sh"), "#!/bin/sh\necho release 8\n");
    // Of the two programs, this is the one given mode 0755. The test ends by asking that the copy
    // installed at the site is executable as well, after its way through release, upload and
    // download.
    writeFile(work + QStringLiteral("/new-release/helper.sh"), "#!/bin/sh\necho helper\n");
    ::chmod(QFile::encodeName(work + QStringLiteral("/new-release/helper.sh")).constData(), 0755);
    writeFile(work + QStringLiteral("/new-release/reports/daily.txt"), "daily report");
    // The bytes before the 8 are two characters in UTF-8. The check of updatelog.txt below expects
    // the same two as the GBK bytes b0 e6 b1 be, so a change to the notes has to be made there
    // too, in the other encoding.
    writeFile(work + QStringLiteral("/notes.txt"), "\xe7\x89\x88\xe6\x9c\xac 8\r\n");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The folder of the freshly built tool goes in front of the old PATH, so a README command that
    // says plain autoupdate-publish runs this build and not one installed on the machine.
    environment.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(AU_PUBLISH_TOOL)).absolutePath() +
                                                   QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    // Overwritten by each command that contains --check, so after the loop it holds the output of
    // the last one, which has to come after the uploads for the checks below to pass.
    QByteArray lastCheck;
    // Each line runs in a bash of its own. Files in work and on the server carry over from one
    // command to the next; a cd or a shell variable does not. A command continued over two README
    // lines would be run as two commands.
    for (const QString& command : commands) {
        if (command.trimmed().isEmpty()) {
            continue;
        }
        SCOPED_TRACE(command.toStdString());
        QProcess shell;
        shell.setWorkingDirectory(work);
        shell.setProcessEnvironment(environment);
        shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
        // Five minutes, in milliseconds. The wait also returns false when bash cannot be started,
        // so that case ends the test here as well.
        ASSERT_TRUE(shell.waitForFinished(300000));
        const QByteArray out = shell.readAllStandardOutput();
        const QByteArray err = shell.readAllStandardError();
        const bool check = command.contains(QLatin1String("--check"));
        // Exit code 100 passes for a --check command alone; the others must exit with 0. As an
        // EXPECT it lets the remaining commands run after a failure, and SCOPED_TRACE names the
        // command that failed.
        EXPECT_TRUE(shell.exitCode() == 0 || (check && shell.exitCode() == 100))
            << shell.exitCode() << '\n'
            << out.toStdString() << err.toStdString();
        if (check) {
            lastCheck = out;
        }
    }
    // Two, once for each of the two server folders compared below. A count of 1 would mean that
    // one of them still differs from the release.
    EXPECT_EQ(lastCheck.count("The server holds this release already; nothing was sent."), 2)
        << lastCheck.toStdString();
    EXPECT_EQ(lastCheck.count("expires\t"), 2) << lastCheck.toStdString();
    // Comparing whole maps catches a file too many on the server as well as one that is missing or
    // changed.
    EXPECT_EQ(treeOf(server + QStringLiteral("/qmxt_autoupdate/yaodian")), treeOf(work + QStringLiteral("/product")));
    EXPECT_EQ(treeOf(server + QStringLiteral("/pub/yaodian")), treeOf(work + QStringLiteral("/product")));

    // A site of the product, at no version yet, updates from the update server.
    writeFile(site + QStringLiteral("/autoupdate.ini"),
              "[deployment]\r\nftp_user=" + ftp.user() +
                  "\r\nftp_password=" + ScrambleText(ftp.password(), kScrambleKey) +
                  "\r\nscramble_key=5A3C96E1F0874B2D\r\nftp_port=" + QByteArray::number(ftp.port()) +
                  "\r\nftp_passive=1\r\nftp_tls=required\r\nftp_tls_ca=" + ca.toUtf8() + "\r\npublic_key=" +
                  readFile(work + QStringLiteral("/release.pub")).split('\n').value(1).trimmed() + "\r\n");
    // There is no client_version line, which is what puts this site at no version yet; writeSite
    // below writes one. The productdir path is the one below the server's root that the upload has
    // just filled, and the port to reach it by comes from ftp_port in autoupdate.ini.
    writeFile(
        site + QStringLiteral("/Davazire.inf"),
        "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/qmxt_autoupdate/yaodian/\r\ndatapw=0\r\nserver=127.0.0.1\r\n"
        "port=1\r\n[System_usestring]\r\nSys_name=quelmar.sh\r\n");
    // QFile::copy keeps the permissions of the source, so the copy can be run. It would return
    // false if the target existed, but the site folder is new.
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), site + QStringLiteral("/autoupdate")));
    const ProcessResult updated = runProgram(site + QStringLiteral("/autoupdate"),
                                             {QStringLiteral("--update"), QStringLiteral("--no-launch")}, {}, site);
    ASSERT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    EXPECT_EQ(readFile(site + QStringLiteral("/quelmar.sh")), "#!/bin/sh\necho release 8\n");
    EXPECT_EQ(readFile(site + QStringLiteral("/reports/daily.txt")), "daily report");
    EXPECT_TRUE(QFileInfo(site + QStringLiteral("/helper.sh")).isExecutable());
    EXPECT_EQ(readFile(site + QStringLiteral("/updatelog.txt")), "\xb0\xe6\xb1\xbe 8\r\n");
    // Nothing in this test's code passes 8 or 12 to the tool, so the README's release command has
    // to give them. The line ends belong to the search text: without them, client_version=80 would
    // match too.
    const QByteArray versions = readFile(site + QStringLiteral("/Davazire.inf"));
    EXPECT_TRUE(versions.contains("client_version=8\r\n") && versions.contains("database_version=12\r\n"))
        << versions.toStdString();
}

// The README's folder upload, each command of its block as written (with the test's folders for the web
// server's document root and the stick's mount point), after a release made as the README makes it; then
// a site whose Davazire.inf names the stick as the README's site section does installs the release from it.
TEST(Readme, TheFolderUploadRunsAsWrittenAndASiteUpdatesFromTheStick)
{
    const QString readme = QString::fromUtf8(readFile(sourceDir() + QStringLiteral("/README.md")));
    const QStringList settings = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp publishes with"));
    const QStringList commands = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp runs this folder"));
    const QStringList siteLines = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp updates a site"));
    // Exactly three, because the commands are used by position below: the first must write
    // nothing, the other two fill the web root and the stick.
    ASSERT_EQ(commands.size(), 3);
    // Keeps the lines that begin with update= and drops the rest of the section. There must be
    // exactly one, as front() below takes the first without looking for more.
    const QStringList updateLines = siteLines.filter(QRegularExpression(QStringLiteral("^update=")));
    ASSERT_EQ(updateLines.size(), 1);

    QTemporaryDir root;
    const QString work = root.filePath(QStringLiteral("vendor"));
    const QString documentRoot = root.filePath(QStringLiteral("www"));
    const QString stick = root.filePath(QStringLiteral("usb"));
    const QString site = root.filePath(QStringLiteral("site"));
    // The roots exist, as a web server's and a mounted stick's do; the upload makes what is below them.
    for (const QString& folder : QStringList{work, documentRoot, stick, site}) {
        QDir().mkpath(folder);
    }
    // Takes its text by value and returns the changed copy, leaving the README's list as it was.
    // Each README command has to go through it: run unchanged, a command would work on the
    // machine's real /var/www/html or /media/usb.
    const auto ours = [&](QString text) {
        text.replace(QStringLiteral("/var/www/html"), documentRoot);
        text.replace(QStringLiteral("/media/usb"), stick);
        return text;
    };
    // The README's settings file; its FTP servers are not reached, since each command names its folder.
    writeFile(work + QStringLiteral("/autoupdate-publish.ini"), settings.join(QLatin1Char('\n')).toUtf8() + '\n');
    writeFile(work + QStringLiteral("/ftp-password"), "unused\n");
    writeFile(work + QStringLiteral("/mirror-password"), "unused\n");
    writeFile(work + QStringLiteral("/new-release/quelmar.sh"), "#!/bin/sh\necho release 8\n");
    writeFile(work + QStringLiteral("/new-release/reports/daily.txt"), "daily report");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(AU_PUBLISH_TOOL)).absolutePath() +
                                                   QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    // Returns the command's standard output, so its checks are EXPECTs; an ASSERT cannot be used
    // in a lambda that returns a value. The output is read once into out, because a second read
    // would find nothing left for the message or the caller.
    const auto shell = [&](const QString& command) {
        SCOPED_TRACE(command.toStdString());
        QProcess bash;
        bash.setWorkingDirectory(work);
        bash.setProcessEnvironment(environment);
        bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
        EXPECT_TRUE(bash.waitForFinished(300000));
        const QByteArray out = bash.readAllStandardOutput();
        EXPECT_TRUE(bash.exitCode() == 0 || (command.contains(QLatin1String("--check")) && bash.exitCode() == 100))
            << bash.exitCode() << '\n'
            << out.toStdString() << bash.readAllStandardError().toStdString();
        return out;
    };
    // The key pair comes before the release. The release.pub written here is also where the site's
    // public_key line is taken from further down.
    shell(QStringLiteral("autoupdate-publish keygen -p release.pub -s release.key"));
    shell(QStringLiteral("autoupdate-publish release --from new-release/ --version 8 --data-version 12"));

    // The first command may report changes but not make them. The document root starts empty, so
    // the absence of qmxt_autoupdate below it shows that nothing was written; the uploads that
    // follow create it.
    const QByteArray wouldChange = shell(ours(commands[0]));
    EXPECT_FALSE(QFileInfo::exists(documentRoot + QStringLiteral("/qmxt_autoupdate"))) << wouldChange.toStdString();
    shell(ours(commands[1]));
    shell(ours(commands[2]));
    EXPECT_EQ(treeOf(documentRoot + QStringLiteral("/qmxt_autoupdate/yaodian")),
              treeOf(work + QStringLiteral("/product")));
    EXPECT_EQ(treeOf(stick + QStringLiteral("/qmxt_autoupdate/yaodian")), treeOf(work + QStringLiteral("/product")));

    // A site at no version yet, with nothing but the stick.
    writeFile(site + QStringLiteral("/autoupdate.ini"),
              "[deployment]\r\npublic_key=" +
                  readFile(work + QStringLiteral("/release.pub")).split('\n').value(1).trimmed() + "\r\n");
    // The update line is the README's own with the stick's path put in, so the site finds its
    // release at productdir below that folder, in usb/qmxt_autoupdate/yaodian. The autoupdate.ini
    // above names no FTP user, password or port, as this site contacts no server.
    writeFile(site + QStringLiteral("/Davazire.inf"),
              "[qmdatacont]\r\n" + ours(updateLines.front()).toUtf8() +
                  "\r\nproductdir=/qmxt_autoupdate/yaodian/\r\ndatapw=0\r\nserver=127.0.0.1\r\n"
                  "port=1\r\n[System_usestring]\r\nSys_name=quelmar.sh\r\n");
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), site + QStringLiteral("/autoupdate")));
    const ProcessResult updated = runProgram(site + QStringLiteral("/autoupdate"),
                                             {QStringLiteral("--update"), QStringLiteral("--no-launch")}, {}, site);
    ASSERT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    // Shows that the release was read from a folder. The installed files alone would not tell,
    // since they would be the same from an FTP server.
    EXPECT_TRUE(updated.out.contains("ftp: folder")) << updated.out.toStdString();
    EXPECT_EQ(readFile(site + QStringLiteral("/quelmar.sh")), "#!/bin/sh\necho release 8\n");
    EXPECT_EQ(readFile(site + QStringLiteral("/reports/daily.txt")), "daily report");
    const QByteArray versions = readFile(site + QStringLiteral("/Davazire.inf"));
    EXPECT_TRUE(versions.contains("client_version=8\r\n") && versions.contains("database_version=12\r\n"))
        << versions.toStdString();
}

// The site's settings for the README's servers, trusting the key line of publicKeyFile.
void writeSite(const QString& site, const TlsFtpServer& ftp, const QString& ca, const QString& publicKeyFile,
               int version)
{
    // The key is the second line of the .pub file; value(1) gives an empty array if there is none,
    // where an index would be out of range. Calling this again for a site swaps its key: both
    // settings files are written anew, while its program and its .autoupdate-state stay.
    writeFile(site + QStringLiteral("/autoupdate.ini"),
              "[deployment]\r\nftp_user=" + ftp.user() +
                  "\r\nftp_password=" + ScrambleText(ftp.password(), kScrambleKey) +
                  "\r\nscramble_key=5A3C96E1F0874B2D\r\nftp_port=" + QByteArray::number(ftp.port()) +
                  "\r\nftp_passive=1\r\nftp_tls=required\r\nftp_tls_ca=" + ca.toUtf8() +
                  "\r\npublic_key=" + readFile(publicKeyFile).split('\n').value(1).trimmed() + "\r\n");
    // The version is merely recorded here; no file of that release is put into the site folder.
    writeFile(site + QStringLiteral("/Davazire.inf"),
              "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/qmxt_autoupdate/yaodian/\r\nclient_version=" +
                  QByteArray::number(version) +
                  "\r\ndatapw=0\r\nserver=127.0.0.1\r\nport=1\r\n[System_usestring]\r\nSys_name=quelmar.sh\r\n");
    // QFile::copy does not overwrite, so on the second call for a site it would fail and with it
    // the ASSERT.
    if (!QFile::exists(site + QStringLiteral("/autoupdate"))) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), site + QStringLiteral("/autoupdate")));
    }
}

// The first output line that begins with "rollout: ", or an empty string if there is none, on
// which the callers' startsWith checks fail.
QString rolloutLine(const ProcessResult& result)
{
    for (const QByteArray& line : result.out.split('\n')) {
        if (line.startsWith("rollout: ")) {
            return QString::fromUtf8(line);
        }
    }
    return {};
}

// The README's rollout and key change, each command as written, against the same servers; between them
// what two sites of groups 0 and 6 see.
TEST(Readme, TheRolloutAndTheKeyChangeRunAsWritten)
{
    const QString readme = QString::fromUtf8(readFile(sourceDir() + QStringLiteral("/README.md")));
    const QStringList settings = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp publishes with"));
    const QStringList rollout = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp runs this rollout"));
    const QStringList keyChange = blockAfter(readme, QStringLiteral("tests/publish/readme_test.cpp runs this key"));
    // The commands are picked by position, with site runs between them. The exact counts stop the
    // test when a line is added to a README block, even a blank one, before a wrong command could
    // run at some step.
    ASSERT_EQ(rollout.size(), 4);
    ASSERT_EQ(keyChange.size(), 3);

    QTemporaryDir root;
    const QString work = root.filePath(QStringLiteral("vendor"));
    const QString server = root.filePath(QStringLiteral("server"));
    const QString first = root.filePath(QStringLiteral("first"));
    const QString last = root.filePath(QStringLiteral("last"));
    for (const QString& folder :
         QStringList{work, server + QStringLiteral("/qmxt_autoupdate"), server + QStringLiteral("/pub"), first, last}) {
        QDir().mkpath(folder);
    }
    giveToFtpAccount(server + QStringLiteral("/qmxt_autoupdate"));
    giveToFtpAccount(server + QStringLiteral("/pub"));
    const TlsFtpServer ftp(TlsFtpServerKind::PureFtpd, server, FtpServerProtection::Tls, FtpServerAccess::ReadWrite);
    const QString host = QStringLiteral("ftp://%1@127.0.0.1:%2/").arg(QString::fromLatin1(ftp.user())).arg(ftp.port());
    const QString ca = TestCertificates::shared().caFile;
    QStringList written;
    for (QString line : settings) {
        line.replace(QStringLiteral("ftp://vendor@ftp.example.com/"), host);
        line.replace(QStringLiteral("ftp://vendor@mirror.example.net/"), host);
        written.append(line);
        if (line.startsWith(QLatin1String("tls=")) && line != QLatin1String("tls=off")) {
            written.append(QStringLiteral("tls_ca=") + ca);
        }
    }
    writeFile(work + QStringLiteral("/autoupdate-publish.ini"), written.join(QLatin1Char('\n')).toUtf8() + '\n');
    writeFile(work + QStringLiteral("/ftp-password"), ftp.password() + '\n');
    writeFile(work + QStringLiteral("/mirror-password"), ftp.password() + '\n');

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(AU_PUBLISH_TOOL)).absolutePath() +
                                                   QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    // Returns nothing, so ASSERT is allowed here, but it ends this lambda and not the test. No
    // command of this test may exit with 100.
    const auto shell = [&](const QString& command) {
        SCOPED_TRACE(command.toStdString());
        QProcess bash;
        bash.setWorkingDirectory(work);
        bash.setProcessEnvironment(environment);
        bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
        ASSERT_TRUE(bash.waitForFinished(300000));
        EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardOutput().toStdString()
                                      << bash.readAllStandardError().toStdString();
    };
    const auto site = [](const QString& folder, const QStringList& arguments) {
        return runProgram(folder + QStringLiteral("/autoupdate"), arguments, {}, folder);
    };
    // Anything other than 9 is reported as 8, so a result of 8 means that release 9 has not been
    // installed.
    const auto version = [](const QString& folder) {
        return readFile(folder + QStringLiteral("/Davazire.inf")).contains("client_version=9\r\n") ? 9 : 8;
    };

    // Release 8, which both sites run, as a vendor starts.
    shell(QStringLiteral("autoupdate-publish keygen -p release.pub -s release.key"));
    writeFile(work + QStringLiteral("/new-release/quelmar.sh"), "#!/bin/sh\necho release 8\n");
    shell(QStringLiteral("autoupdate-publish release --from new-release/ --version 8 --data-version 12"));
    shell(QStringLiteral("autoupdate-publish upload"));
    for (const QString& folder : {first, last}) {
        writeSite(folder, ftp, ca, work + QStringLiteral("/release.pub"), 8);
    }
    // Written by hand so that the outcome is known in advance: with seven groups, 0 to 6, group 0
    // is offered release 9 at once and group 6 comes last.
    writeFile(first + QStringLiteral("/.autoupdate-state"), "group 0\n");
    writeFile(last + QStringLiteral("/.autoupdate-state"), "group 6\n");
    // The program changes before release 9 is made from the same folder, so the two releases
    // differ in content and not just in number.
    writeFile(work + QStringLiteral("/new-release/quelmar.sh"), "#!/bin/sh\necho release 9\n");

    shell(rollout[0]); // release 9 over seven days
    shell(rollout[1]); // upload
    // For a site's --check, 100 means that an update is on offer now, and 0 that there is nothing
    // to install yet.
    EXPECT_EQ(site(first, {QStringLiteral("--check")}).exitCode, 100);
    const ProcessResult waits = site(last, {QStringLiteral("--check")});
    EXPECT_EQ(waits.exitCode, 0) << waits.out.toStdString() << waits.err.toStdString();
    EXPECT_TRUE(rolloutLine(waits).startsWith(QStringLiteral("rollout: group 6 of 7, offered from ")))
        << waits.out.toStdString();
    ASSERT_EQ(site(first, {QStringLiteral("--update"), QStringLiteral("--no-launch")}).exitCode, 0);
    EXPECT_EQ(version(first), 9);

    shell(rollout[2]); // halt
    // With --now a site does not wait for its group's day, as the run after the resume shows, but
    // a halt still holds it back: it exits with 0 and stays at 8.
    const ProcessResult held =
        site(last, {QStringLiteral("--update"), QStringLiteral("--no-launch"), QStringLiteral("--now")});
    EXPECT_EQ(held.exitCode, 0) << held.out.toStdString() << held.err.toStdString();
    EXPECT_TRUE(rolloutLine(held).startsWith(QStringLiteral("rollout: halted on "))) << held.out.toStdString();
    EXPECT_EQ(version(last), 8);
    // The site that took release 9 before the halt still passes its own verification.
    EXPECT_EQ(site(first, {QStringLiteral("--verify")}).exitCode, 0);

    shell(rollout[3]); // resume
    EXPECT_TRUE(rolloutLine(site(last, {QStringLiteral("--check")})).startsWith(QStringLiteral("rollout: group 6")));
    // Still ahead of group 6's day, as the line before shows, so it is --now that gets release 9
    // installed here.
    ASSERT_EQ(site(last, {QStringLiteral("--update"), QStringLiteral("--no-launch"), QStringLiteral("--now")}).exitCode,
              0);
    EXPECT_EQ(version(last), 9);

    shell(keyChange[0]); // rotate-key
    // This check does more than look: it stores the announced key in the site's .autoupdate-state,
    // as the next lines confirm. It has to come between rotate-key and the signing with the next
    // key, or this site would end up like the last one.
    EXPECT_EQ(site(first, {QStringLiteral("--check")}).exitCode, 0);
    const QByteArray nextKey = readFile(work + QStringLiteral("/release-2.pub")).split('\n').value(1).trimmed();
    EXPECT_TRUE(readFile(first + QStringLiteral("/.autoupdate-state")).contains(QByteArray("key " + nextKey)));
    shell(keyChange[1]); // sign with the next key
    shell(keyChange[2]); // upload
    // The first site's autoupdate.ini still names the old key, so it accepts the new signature
    // through the key it stored in its state file. The same run leaves a "retired " entry there.
    const ProcessResult changed = site(first, {QStringLiteral("--check")});
    EXPECT_EQ(changed.exitCode, 0) << changed.out.toStdString() << changed.err.toStdString();
    EXPECT_TRUE(readFile(first + QStringLiteral("/.autoupdate-state")).contains("retired "));
    EXPECT_EQ(site(first, {QStringLiteral("--verify")}).exitCode, 0);
    // The site that did not check while the next key was announced needs it by hand.
    const ProcessResult missed = site(last, {QStringLiteral("--check")});
    EXPECT_EQ(missed.exitCode, 1) << missed.out.toStdString();
    EXPECT_TRUE(missed.err.contains("error: [E-SIG-KEY] ")) << missed.err.toStdString();
    // Version 9, because Davazire.inf is written anew as a whole and this site has been updated
    // since; 8 would record a release it no longer runs.
    writeSite(last, ftp, ca, work + QStringLiteral("/release-2.pub"), 9);
    // Exit code 0 shows both that the new key is accepted and that there is nothing to install.
    const ProcessResult byHand = site(last, {QStringLiteral("--check")});
    EXPECT_EQ(byHand.exitCode, 0) << byHand.out.toStdString() << byHand.err.toStdString();
}

} // namespace
} // namespace au::test
