/*
 * Runs the updater's --verify, --adopt, --repair and --update against a small installation and a
 * test server, and checks the exit code, the printed lines and the files left behind. The fixture
 * publishes a signed release 3 while the installation is still recorded as version 2, so a test
 * that wants something to audit first installs the release or adopts it. That leaves a signed copy
 * of the release's file list in the installation, and later runs judge the files by it. Tests then
 * damage files, the kept lists or the server's release. Those about repair also compare the folder
 * before and after, so that a change outside the damaged files shows up.
 */
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"
#include "verify/sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

#include <functional>

namespace au::test {
namespace {

// Every entry below a folder with what a repair must leave as it was: content, mode, owner and
// modification time (a link by its target text, never followed).
std::map<QString, QByteArray> fileStates(const QString& folder, const QStringList& leaveOut = {})
{
    // Keyed by the path relative to the folder, so that two results can be compared with ==: an
    // added, lost or altered entry makes the maps differ.
    std::map<QString, QByteArray> states;
    // Hidden and System are needed for dot files and for links whose target is gone.
    // FollowSymlinks is not given, so a linked folder is listed as one entry and not walked into.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // leaveOut is matched against whole relative paths. Leaving out "reports" drops only the
        // folder's own entry, and "reports/daily.txt" has to be named as well to be left out.
        const QString relative = QDir(folder).relativeFilePath(path);
        // The staging folder and the state files are the updater's own, not the installation's.
        if (leaveOut.contains(relative) || relative == QLatin1String("Update") ||
            relative.startsWith(QLatin1String("Update/")) || relative.startsWith(QLatin1String(".autoupdate"))) {
            continue;
        }
        struct stat info {};
        // lstat describes a link itself, where stat would report the mode, owner and time of its
        // target.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            continue;
        }
        const QFileInfo entry(path);
        // The mode is written in octal with its file type bits, so a plain file reads 100644 and a
        // link 120777. Seconds and nanoseconds are two plain integers, so 7 ns after second 5
        // reads 5.7; the text is meant for comparing, not for parsing. The nanoseconds also reveal
        // a file rewritten within the same second.
        QByteArray state = QByteArray::number(info.st_mode, 8) + " " + QByteArray::number(info.st_uid) + " " +
                           QByteArray::number(static_cast<qint64>(info.st_mtim.tv_sec)) + "." +
                           QByteArray::number(static_cast<qint64>(info.st_mtim.tv_nsec));
        // Links have to be asked for first, because isFile() follows a link and is true for one
        // that leads to a file.
        if (entry.isSymLink()) {
            state += " -> " + QFile::encodeName(entry.symLinkTarget());
        } else if (entry.isFile()) {
            state += " " + readFile(path).toHex().left(64);
        }
        states[relative] = state;
    }
    return states;
}

// Starts each test with release 3 on the server and nothing of it installed. A test that needs the
// release in place calls installRelease() or puts the files there itself.
class InstallationAudit : public UpdateTest {
protected:
    // The order matters: the release is signed after its last file and manifest are added, and the
    // server is started before autoupdate.ini is written, because the settings carry the server's
    // port.
    void SetUp() override
    {
        m_product.version(3, 1);
        m_product.file("bin/prog.exe", "program three");
        m_product.file("bin/helper.dll", "helper three");
        m_product.file("reports/daily.txt", "daily report");
        m_product.manifest("3.ini",
                           {{"bin/prog.exe", "BIN"}, {"bin/helper.dll", "BIN"}, {"reports/daily.txt", "reports"}});
        m_product.sign(releaseKey());
        startServer();
        // The password is stored scrambled with the deployment's own key, and public_key belongs
        // to the key that signed the release, so a run started from this folder can log in and
        // accept the signature.
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
        // Recorded as version 2, one behind the server's 3, so that --update has something to
        // install.
        writeDavazire(2);
        // No manifest names this file, so the audit's count stays at 3, but a repair that touched
        // it would show in fileStates().
        writeFile(appFile(QStringLiteral("notes.txt")), "a file of the site's own");
    }

    // A failed ASSERT here leaves only this helper and not the calling test, which goes on with
    // its own checks.
    void installRelease()
    {
        ASSERT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    }

    // Path of a file the updater keeps about the installed release: the signed SHA256SUMS, its
    // .minisig signature, and INSTALLED, the installation's own list of what was put where.
    [[nodiscard]] QString kept(const QString& name) const
    {
        return appFile(QStringLiteral(".autoupdate-installed/") + name);
    }
};

// One way to spoil an installed release. It must affect exactly one of the three files, since the
// test expects 2 ok in the summary.
struct Damage {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Gets the installation folder with its trailing slash; the cases append file names to it
    // directly.
    std::function<void(const QString& appDir)> apply;
    QString expected; // the line --verify prints for the damaged file
};

class VerifyDamage : public InstallationAudit, public ::testing::WithParamInterface<Damage> {};

// The summary is derived from the first word of the expected line: "modified: helper.dll" calls
// for "3 file(s), 2 ok, 1 modified, 0 missing", and a line starting with "missing" for "0
// modified, 1 missing".
TEST_P(VerifyDamage, NamesTheFileThatDiffersAndExitsWithThree)
{
    installRelease();
    // The intact installation has to pass first, so that the 3 further down can only come from the
    // damage.
    ASSERT_EQ(run({QStringLiteral("--verify")}), 0) << m_err.toStdString() << m_out.toStdString();
    EXPECT_EQ(outLines(), QStringList{QStringLiteral("verify: 3 file(s), 3 ok, 0 modified, 0 missing")});

    GetParam().apply(m_appDir);
    EXPECT_EQ(run({QStringLiteral("--verify")}), 3) << m_err.toStdString();
    EXPECT_EQ(outLines(),
              (QStringList{GetParam().expected, QStringLiteral("verify: 3 file(s), 2 ok, %1")
                                                    .arg(GetParam().expected.startsWith(QLatin1String("modified"))
                                                             ? QStringLiteral("1 modified, 0 missing")
                                                             : QStringLiteral("0 modified, 1 missing"))}));
    // With --verbose every file has its line, in the kept order.
    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--verbose")}), 3);
    // Three files and the summary make four lines.
    EXPECT_EQ(outLines().size(), 4) << m_out.toStdString();
}

// "helper thrEe" has the same 12 bytes in length as the signed text, so only its content gives it
// away, while "program two, old" has 16 bytes against 13 and differs in size too. Removing the
// whole folder must read the same as removing the one file in it.
INSTANTIATE_TEST_SUITE_P(
    Damages, VerifyDamage,
    ::testing::Values(
        Damage{"ChangedContent",
               [](const QString& appDir) { writeFile(appDir + QStringLiteral("helper.dll"), "helper thrEe"); },
               QStringLiteral("modified: helper.dll")},
        Damage{"OldCopyOfAnotherSize",
               [](const QString& appDir) { writeFile(appDir + QStringLiteral("prog.exe"), "program two, old"); },
               QStringLiteral("modified: prog.exe")},
        Damage{"Removed", [](const QString& appDir) { QFile::remove(appDir + QStringLiteral("reports/daily.txt")); },
               QStringLiteral("missing: reports/daily.txt")},
        Damage{"FolderRemoved",
               [](const QString& appDir) { QDir(appDir + QStringLiteral("reports")).removeRecursively(); },
               QStringLiteral("missing: reports/daily.txt")},
        // A link to a file with the very bytes is still not the installed file: it can be changed
        // elsewhere, by whoever owns its target.
        Damage{"LinkToTheSameBytes",
               [](const QString& appDir) {
                   // Lies beside the installation folder, not in it.
                   const QString elsewhere = appDir + QStringLiteral("../elsewhere.dll");
                   writeFile(elsewhere, "helper three");
                   // The installed file has to go first, because QFile::link() does not replace an
                   // existing file.
                   QFile::remove(appDir + QStringLiteral("helper.dll"));
                   QFile::link(elsewhere, appDir + QStringLiteral("helper.dll"));
               },
               QStringLiteral("modified: helper.dll")},
        Damage{"LinkedFolderOnTheWay",
               [](const QString& appDir) {
                   // The folder is moved out and a link takes its name, so reports/daily.txt still
                   // opens with the signed bytes. The expected word is "modified" and not
                   // "missing", as something is found there but the way to it leads through a
                   // link.
                   QDir(appDir).rename(QStringLiteral("reports"), QStringLiteral("../reports-elsewhere"));
                   QFile::link(appDir + QStringLiteral("../reports-elsewhere"), appDir + QStringLiteral("reports"));
               },
               QStringLiteral("modified: reports/daily.txt")}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

// Exit code 1 means that no judgement was possible, as opposed to 3 for files that were judged and
// differ. The steps build on each other: prog.exe stays changed until the original list and
// signature are back.
TEST_F(InstallationAudit, CannotVerifyWithoutATrustworthyKeptRelease)
{
    EXPECT_EQ(run({QStringLiteral("--verify")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("keeps no installed release"))) << m_err.toStdString();

    installRelease();
    const QString sums = kept(QStringLiteral("SHA256SUMS"));
    const QByteArray original = readFile(sums);
    // A local user who changed a file and then its digest in the kept list is caught by the signature.
    writeFile(appFile(QStringLiteral("prog.exe")), "forged");
    QByteArray forged = original;
    forged.replace(verify::digestToHex(verify::Sha256::of("program three")),
                   verify::digestToHex(verify::Sha256::of("forged")));
    // Makes sure the digest was found in the list; otherwise replace() would have changed nothing
    // and the next check would test an unaltered list.
    ASSERT_NE(forged, original);
    writeFile(sums, forged);
    EXPECT_EQ(run({QStringLiteral("--verify")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("does not verify"))) << m_err.toStdString();
    // No file may be reported on the word of a list that does not verify.
    EXPECT_TRUE(m_out.isEmpty()) << m_out.toStdString();

    // A link in place of the kept list is not followed, even to the genuine bytes.
    writeFile(appFile(QStringLiteral("../genuine")), original);
    QFile::remove(sums);
    ASSERT_TRUE(QFile::link(appFile(QStringLiteral("../genuine")), sums));
    // prog.exe is still changed here, so a followed link would lead to genuine sums and an exit
    // code of 3. The 1 shows that the link itself was refused.
    EXPECT_EQ(run({QStringLiteral("--verify")}), 1);

    // Another key's signature does not verify either.
    QFile::remove(sums);
    // The remove above takes away the link and not its target, so the list goes back as a plain
    // file.
    writeFile(sums, original);
    const QByteArray signature = readFile(kept(QStringLiteral("SHA256SUMS.minisig")));
    writeFile(kept(QStringLiteral("SHA256SUMS.minisig")), "untrusted comment: nothing\nRWQ\n");
    EXPECT_EQ(run({QStringLiteral("--verify")}), 1);

    // The installation's own list of its files may only name signed files, each on a line of its own.
    writeFile(kept(QStringLiteral("SHA256SUMS.minisig")), signature);
    writeFile(appFile(QStringLiteral("prog.exe")), "program three");
    // Everything is genuine again, so each refusal in the loop below is due to the one added line.
    ASSERT_EQ(run({QStringLiteral("--verify")}), 0) << m_err.toStdString();
    const QByteArray installed = readFile(kept(QStringLiteral("INSTALLED")));
    // A line holds the signed name, a tab and the place in the installation. In turn these name a
    // file that is not signed, lack the place, climb out of the folder and give an absolute path.
    for (const QByteArray& line :
         {QByteArrayLiteral("bin/evil.exe\tevil.exe\n"), QByteArrayLiteral("reports/daily.txt\n"),
          QByteArrayLiteral("reports/daily.txt\t../outside.txt\n"),
          QByteArrayLiteral("reports/daily.txt\t/etc/passwd\n")}) {
        // Built from the genuine list each time, so the bad lines do not pile up.
        const QByteArray forgedList = installed + line;
        writeFile(kept(QStringLiteral("INSTALLED")), forgedList);
        EXPECT_EQ(run({QStringLiteral("--verify")}), 1) << forgedList.toStdString();
        EXPECT_TRUE(m_err.contains(QStringLiteral("INSTALLED"))) << m_err.toStdString();
    }
}

// A site the vendor's installer set up holds the release but keeps none: --verify --adopt takes the
// server's signed release as installed only when every file of it is in place as signed, so --verify
// and --repair work from the first day; a file that differs adopts nothing.
TEST_F(InstallationAudit, AdoptTakesTheServersReleaseOnlyWhenEveryFileIsInPlace)
{
    // Records the server's own version without any kept release, which is how an installation
    // looks that the updater did not set up.
    writeDavazire(3);
    writeFile(appFile(QStringLiteral("prog.exe")), "program three");
    writeFile(appFile(QStringLiteral("helper.dll")), "helper three, changed by hand");
    const auto before = installationSnapshot(m_appDir);

    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--adopt")}), 3) << m_err.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("modified: helper.dll"))) << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("missing: reports/daily.txt"))) << m_out.toStdString();
    EXPECT_TRUE(m_out.contains(QStringLiteral("nothing was adopted"))) << m_out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral(".autoupdate-installed"))));
    // Only the check's own copies came in; the installation's files are as they were.
    auto after = installationSnapshot(m_appDir);
    // Goes through the old entries only, so new files are allowed. An entry that was lost comes
    // back empty from operator[] and so fails the comparison.
    for (const auto& [name, digest] : before) {
        EXPECT_EQ(after[name], digest) << name.toStdString();
    }
    // Still 1 and not 3: the refused adoption left nothing to verify against.
    EXPECT_EQ(run({QStringLiteral("--verify")}), 1);

    writeFile(appFile(QStringLiteral("helper.dll")), "helper three");
    writeFile(appFile(QStringLiteral("reports/daily.txt")), "daily report");
    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--adopt")}), 0) << m_err.toStdString();
    EXPECT_TRUE(m_out.contains(QStringLiteral("adopt: the release of software version 3 is kept as installed")))
        << m_out.toStdString();
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0) << m_err.toStdString();
    EXPECT_EQ(outLines(), QStringList{QStringLiteral("verify: 3 file(s), 3 ok, 0 modified, 0 missing")});

    // From then on the site is audited and repaired as if the updater had installed it.
    writeFile(appFile(QStringLiteral("helper.dll")), "helper thrEe");
    EXPECT_EQ(run({QStringLiteral("--verify")}), 3);
    EXPECT_EQ(run({QStringLiteral("--repair")}), 0) << m_err.toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("helper.dll"))), "helper three");
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0);
}

// Files the user did not tick were never installed: the installed release holds only what the install
// put in place or found there as signed.
TEST_F(InstallationAudit, UntickedFilesAreNotPartOfTheInstalledRelease)
{
    // Differs from the signed report, so the audit below would call it modified if the unticked
    // file counted as installed.
    writeFile(appFile(QStringLiteral("reports/daily.txt")), "the site's older report");
    // Goes through the form instead of run(), because a row has to be unticked between the check
    // and the download.
    updater().FormCreate();
    ASSERT_EQ(updater().form().downloadRows().size(), 3);
    // Rows count from 0 in the manifest's order, so row 2 is reports/daily.txt.
    updater().form().setRowChecked(2, false);
    installStep();
    ASSERT_TRUE(updater().download());

    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--verbose")}), 0) << m_out.toStdString();
    EXPECT_EQ(outLines(), (QStringList{QStringLiteral("ok: helper.dll"), QStringLiteral("ok: prog.exe"),
                                       QStringLiteral("verify: 2 file(s), 2 ok, 0 modified, 0 missing")}));
}

TEST_F(InstallationAudit, RepairRestoresExactlyTheDamagedFiles)
{
    installRelease();
    writeFile(appFile(QStringLiteral("prog.exe")), "an old copy");
    QFile::remove(appFile(QStringLiteral("reports/daily.txt")));
    // Taken after the damage, without the files to be restored and those the run writes itself.
    // The reports folder is left out too, as putting a file back changes its modification time.
    // helper.dll and notes.txt stay in, so even rewriting them with the same bytes would be
    // noticed.
    const std::map<QString, QByteArray> untouched = fileStates(
        m_appDir, {QStringLiteral("prog.exe"), QStringLiteral("reports/daily.txt"), QStringLiteral("reports"),
                   QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"), QStringLiteral("autoupdate.log")});
    const QByteArray davazire = readFile(appFile(QStringLiteral("Davazire.inf")));
    // Drops the install's own transfers, so that the list further down shows the repair's alone.
    m_server->clearTranscript();

    EXPECT_EQ(run({QStringLiteral("--repair")}), 0) << m_err.toStdString() << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("modified: prog.exe"))) << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("missing: reports/daily.txt")));
    EXPECT_EQ(outLines().last(), QStringLiteral("repair: 2 file(s) restored"));
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "program three");
    EXPECT_EQ(readFile(appFile(QStringLiteral("reports/daily.txt"))), "daily report");
    // Only the damaged files crossed the line, besides the check's own signed files.
    QList<QByteArray> fetched;
    for (const QByteArray& path : retrieved()) {
        if (path.startsWith("/product/bin/") || path.startsWith("/product/reports/")) {
            fetched.append(path);
        }
    }
    // An exact list: helper.dll was intact and must not be fetched.
    EXPECT_EQ(fetched, (QList<QByteArray>{"/product/bin/prog.exe", "/product/reports/daily.txt"}));
    EXPECT_EQ(fileStates(m_appDir, {QStringLiteral("prog.exe"), QStringLiteral("reports/daily.txt"),
                                    QStringLiteral("reports"), QStringLiteral("version.ini"),
                                    QStringLiteral("updatelog.txt"), QStringLiteral("autoupdate.log")}),
              untouched);
    EXPECT_EQ(readFile(appFile(QStringLiteral("Davazire.inf"))), davazire);
    EXPECT_EQ(run({QStringLiteral("--verify")}), 0) << m_out.toStdString();
    // A second repair finds nothing to do, which counts as success and has its own closing line.
    EXPECT_EQ(run({QStringLiteral("--repair")}), 0);
    EXPECT_EQ(outLines().last(), QStringLiteral("repair: every file of the installed release is in place"));
}

TEST_F(InstallationAudit, RepairThatCannotFetchLeavesTheInstallationAsItWas)
{
    installRelease();
    writeFile(appFile(QStringLiteral("prog.exe")), "an old copy");
    writeFile(appFile(QStringLiteral("helper.dll")), "another old copy");
    // prog.exe can still be fetched and helper.dll cannot. Restoring just the one would leave a
    // half-done repair, so neither may be replaced.
    QFile::rename(m_product.path("bin/helper.dll"), m_product.path("bin/helper.gone"));
    // Includes both damaged files as they are now: the old copies have to survive the failed
    // repair.
    const std::map<QString, QByteArray> before = fileStates(
        m_appDir, {QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"), QStringLiteral("autoupdate.log")});

    EXPECT_EQ(run({QStringLiteral("--repair")}), 2) << m_out.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("nothing was repaired"))) << m_err.toStdString();
    EXPECT_EQ(fileStates(m_appDir, {QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"),
                                    QStringLiteral("autoupdate.log")}),
              before);
    // fileStates() leaves the staging folder out, so it is checked here that the fetched prog.exe
    // was not left in it.
    EXPECT_TRUE(files(QStringLiteral("Update")).isEmpty());
    EXPECT_EQ(run({QStringLiteral("--verify")}), 3);
}

TEST_F(InstallationAudit, RepairIsRefusedWhenTheServerOffersAnotherRelease)
{
    installRelease();
    writeFile(appFile(QStringLiteral("prog.exe")), "an old copy");
    m_product.version(4, 1);
    m_product.file("bin/prog.exe", "program four");
    // Release 4 names only prog.exe; the other two files stay as release 3 put them.
    m_product.manifest("4.ini", {{"bin/prog.exe", "BIN"}});
    m_product.sign(releaseKey());
    const std::map<QString, QByteArray> before =
        fileStates(m_appDir, {QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"),
                              QStringLiteral("autoupdate.log"), QStringLiteral("log"), QStringLiteral("nowlog")});
    m_server->clearTranscript();

    EXPECT_EQ(run({QStringLiteral("--repair")}), 1);
    EXPECT_TRUE(m_err.contains(QStringLiteral("Use --update"))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("[E-REPAIR] "))) << m_err.toStdString();
    // The refusal comes before any transfer of the program file, not after it.
    EXPECT_FALSE(retrieved().contains("/product/bin/prog.exe"));
    EXPECT_EQ(fileStates(m_appDir, {QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"),
                                    QStringLiteral("autoupdate.log"), QStringLiteral("log"), QStringLiteral("nowlog")}),
              before);
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "an old copy");

    // The update installs the new release and keeps it: the audit then holds the new file.
    ASSERT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << m_err.toStdString();
    EXPECT_EQ(run({QStringLiteral("--verify"), QStringLiteral("--verbose")}), 0) << m_out.toStdString();
    EXPECT_TRUE(outLines().contains(QStringLiteral("ok: prog.exe")));
    // 4.ini does not name the report, yet it is still audited: the kept release covers the files
    // carried over from release 3 as well.
    EXPECT_TRUE(outLines().contains(QStringLiteral("ok: reports/daily.txt")));
}

// A repair with the database in reach restores files and nothing else: a script that the database
// seems to be owed (its history lost the row, as after a restore) is not run, no history row is written,
// and the recorded versions stay.
TEST_F(InstallationAudit, RepairWithADatabaseRunsNoScriptAndWritesNoHistory)
{
    // The second number is the database version the release leads to. The new script and manifest
    // change what was signed in SetUp(), so the release is signed again below.
    m_product.version(3, 5);
    m_product.file("scripts/00000005.sql", "insert into runs (script) values (5);");
    m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"},
                                 {"bin/helper.dll", "BIN"},
                                 {"reports/daily.txt", "reports"},
                                 {"scripts/00000005.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    // Software version 2 and database version 4, so the install owes the database script 5.
    useDatabase(2, 4, "prog.exe");
    // Each run of the script adds a row, so a second run would read "5" twice.
    sql("create table runs (n int auto_increment primary key, script int)");
    installRelease();
    ASSERT_EQ(sql("select script from runs"), "5");
    // With its history row gone, script 5 looks as if it had never run, though its effect is in
    // the table.
    sql("delete from version_log where version_id = 5");
    // Read after the delete, so a repair that put the row back would be caught.
    const QByteArray history = sql("select lsh, version_id, HEX(sql_text) from version_log order by lsh");
    writeFile(appFile(QStringLiteral("prog.exe")), "an old copy");
    const QByteArray davazire = readFile(appFile(QStringLiteral("Davazire.inf")));

    EXPECT_EQ(run({QStringLiteral("--repair")}), 0) << m_err.toStdString() << m_out.toStdString();

    EXPECT_EQ(outLines().last(), QStringLiteral("repair: 1 file(s) restored")) << m_out.toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "program three");
    EXPECT_EQ(sql("select script from runs"), "5");
    EXPECT_EQ(sql("select lsh, version_id, HEX(sql_text) from version_log order by lsh"), history);
    EXPECT_EQ(readFile(appFile(QStringLiteral("Davazire.inf"))), davazire);
}

// The download's progress line appears on a terminal and nowhere else.
TEST_F(InstallationAudit, ProgressLineOnlyOnATerminal)
{
    // Large enough to show as 3.0 MiB: 3 * 1024 * 1024 bytes. The signature is renewed because the
    // file's digest changed.
    m_product.file("bin/prog.exe", QByteArray(3 * 1024 * 1024, 'p'));
    m_product.sign(releaseKey());
    const QString program = appFile(QStringLiteral("autoupdate"));
    // The built program is run as a process of its own from inside the installation, because the
    // test turns on whether its output goes to a terminal.
    ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));

    QProcess plain;
    // QProcess connects the output to pipes, so this run has no terminal.
    plain.start(program, {QStringLiteral("--update"), QStringLiteral("--no-launch")});
    ASSERT_TRUE(plain.waitForFinished(300000));
    EXPECT_EQ(plain.exitCode(), 0) << plain.readAllStandardError().toStdString();
    // The message of the check above reads the stream only when that check fails; after a good run
    // all of the error output is still here to be searched.
    const QByteArray plainErr = plain.readAllStandardError();
    EXPECT_FALSE(plainErr.contains('\r')) << plainErr.toStdString();
    EXPECT_FALSE(plainErr.contains("100%")) << plainErr.toStdString();

    // Again on a pseudo-terminal, from the release before and without its files.
    writeDavazire(2);
    // With all three files gone each must be fetched again, which the 3/3 at the end counts.
    for (const char* name : {"prog.exe", "helper.dll", "reports/daily.txt"}) {
        ASSERT_TRUE(QFile::remove(appFile(QString::fromLatin1(name))));
    }
    QProcess terminal;
    // script gives the command a pseudo-terminal. Its -e option passes on the command's exit code,
    // which is checked below, and the quotes keep a path with spaces in one piece.
    terminal.start(QStringLiteral("script"),
                   {QStringLiteral("-qefc"), QStringLiteral("'%1' --update --no-launch").arg(program),
                    QStringLiteral("/dev/null")});
    ASSERT_TRUE(terminal.waitForFinished(300000));
    // On a terminal both output streams end up on the same screen, so the progress line is found
    // in script's standard output.
    const QByteArray screen = terminal.readAllStandardOutput();
    EXPECT_EQ(terminal.exitCode(), 0) << screen.toStdString();
    // The carriage return takes the cursor back to the start of the line, so that each frame is
    // drawn over the last.
    EXPECT_TRUE(screen.contains("\rbin/prog.exe  ")) << screen.toStdString();
    // The last frame: all of it fetched, the rate, every row done.
    EXPECT_TRUE(screen.contains("100%  3.0 MiB  ")) << screen.toStdString();
    // The escape sequence clears the rest of the line, so a frame shorter than the one before
    // leaves no remains of it.
    EXPECT_TRUE(screen.contains("B/s  3/3\x1b[K")) << screen.toStdString();
}

} // namespace
} // namespace au::test
