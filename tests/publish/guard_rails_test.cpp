// The publisher refusing what sites would refuse or what would break them, run as a vendor runs it against
// a real pure-ftpd, with a real site (the autoupdate program in its installation) checking and updating
// from it. Each refusal leaves the local product folder, the server and the site as they were.
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "verify/process_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <pwd.h>

namespace au::test {
namespace {

// The same eight bytes stand as hex digits in the scramble_key line that writeSite writes. A
// change to one needs the same change in the other, since the site's settings would otherwise name
// a different key from the one that scrambled its ftp_password.
const ScrambleKey kScrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};

// Permission bits without the file type: a regular file whose st_mode is 0100644 gives 0644. When
// stat fails, the expectation is recorded and the zeroed struct makes the result 0, so the caller
// still gets a value.
unsigned modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Every file below folder by its relative path, with its content, and with its permission bits when
// withModes: a server's files have the server's bits, not the publisher's.
std::map<QString, QByteArray> treeOf(const QString& folder, const QStringList& leaveOut = {}, bool withModes = false)
{
    // Sorted by path, so two trees compare equal whatever order the directory walk returns.
    // Folders have no entry of their own: a missing folder and an empty one both give an empty
    // map, which is why some tests ask for existence separately.
    std::map<QString, QByteArray> files;
    // Hidden is needed for names that start with a dot, such as .ftpquota; without it a comparison
    // of trees would pass over them.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        // Whole relative paths are compared, so leaving out "autoupdate.log" drops the one at the
        // top of the folder and keeps a file of that name further down.
        if (!leaveOut.contains(relative)) {
            // With modes, the octal bits go in front of the content: a 0644 file holding "table 2"
            // becomes "644 table 2". A changed permission then fails the comparison just as a
            // changed byte does.
            files[relative] = (withModes ? QByteArray::number(modeOf(path), 8) + ' ' : QByteArray()) + readFile(path);
        }
    }
    return files;
}

// Changing the owner to another account takes root's rights, so these tests have to run with them.
// The function returns void because the ASSERT macros return from the function they stand in.
void giveToFtpAccount(const QString& folder)
{
    const passwd* const account = ::getpwnam("ftp");
    ASSERT_NE(account, nullptr) << "the system has no ftp account";
    // Without NoDotAndDotDot the walk would also yield "..", and the chown would reach the parent
    // folder.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // The iterator yields what is below the folder but not the folder itself, which the account
    // must own too in order to create and delete entries in it.
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), account->pw_uid, account->pw_gid), 0);
    while (it.hasNext()) {
        ASSERT_EQ(::chown(QFile::encodeName(it.next()).constData(), account->pw_uid, account->pw_gid), 0);
    }
}

// Fixture with the three parties in one temporary folder: work is the vendor's machine, server the
// FTP root, site an installation at version 1. Tests follow one path: releaseFolder writes the
// input, release turns it into the local product folder, the upload command carries that to the
// server, and site runs the updater against it. Refusals are tested by taking state() before and
// after and passing both to expectSame. GoogleTest builds a new fixture for each test, so keys,
// server and folders are not shared between tests.
class GuardRails : public ::testing::Test {
protected:
    GuardRails()
        : m_work(m_root.filePath(QStringLiteral("work")))
        , m_server(m_root.filePath(QStringLiteral("server")))
        , m_site(m_root.filePath(QStringLiteral("site")))
    {
        // The mask belongs to the whole process and is inherited by the programs it starts, so it
        // is set before any of them runs and put back in the destructor. With 022 a file created
        // as 0666 ends up 0644, which the mode checks in ProgramsArriveExecutable count on.
        m_oldMask = ::umask(022);
        QDir().mkpath(m_work);
        QDir().mkpath(m_server + QStringLiteral("/qmxt"));
        QDir().mkpath(m_site);
        // The first upload creates yaodian inside this folder, which this process has just made
        // under its own account.
        giveToFtpAccount(m_server + QStringLiteral("/qmxt"));
        // The server has to exist before the next steps: the password file, the address in the
        // settings and the site's ftp_port are all read from it.
        m_ftp = std::make_unique<TlsFtpServer>(TlsFtpServerKind::PureFtpd, m_server, FtpServerProtection::Clear,
                                               FtpServerAccess::ReadWrite);
        writeFile(m_work + QStringLiteral("/password"), m_ftp->password() + '\n');
        // Keys come before writeSite, which copies the public key out of release.pub. EXPECT is
        // used because a constructor cannot hold the ASSERT macros, which expand to a return with
        // a value.
        EXPECT_EQ(tool({QStringLiteral("keygen"), QStringLiteral("-p"), QStringLiteral("release.pub"),
                        QStringLiteral("-s"), QStringLiteral("release.key")})
                      .exitCode,
                  0);
        writeSettings(QStringLiteral("/qmxt/yaodian/"));
        writeSite();
    }
    ~GuardRails() override { ::umask(m_oldMask); }

    // The address carries the user but no password; that comes from the password file. The folder
    // must begin with a slash, since nothing else separates it from the port: port 2121 and the
    // default folder end in ":2121/qmxt/yaodian".
    [[nodiscard]] QString address(const QString& folder = QStringLiteral("/qmxt/yaodian")) const
    {
        return QStringLiteral("ftp://%1@127.0.0.1:%2%3")
            .arg(QString::fromLatin1(m_ftp->user()))
            .arg(m_ftp->port())
            .arg(folder);
    }

    // The vendor's settings: the product folder, its path on the server, the keys, and the servers.
    void writeSettings(const QString& path, const QByteArray& more = {}) const
    {
        QByteArray text = "[product]\nfolder=product\nkey=release.key\npublic_key=release.pub\n";
        // An empty path leaves the key out altogether, so that the tool has to learn the product
        // from --product or from an earlier release.
        if (!path.isEmpty()) {
            text += "path=" + path.toUtf8() + "\n";
        }
        // The primary server is written in every case, and the extra text follows it directly.
        // That text must therefore open a section of its own, or its keys would land in the
        // primary server's section.
        text += "[server primary]\naddress=" + address().toUtf8() + "\npassword_file=password\n" + more;
        writeFile(m_work + QStringLiteral("/autoupdate-publish.ini"), text);
    }

    // A site of the product at version 1, its database away (no release here has scripts).
    void writeSite() const
    {
        // The key is taken from the second line of release.pub, after its comment line. value(1)
        // gives an empty array when there is no such line, so a failed keygen shows up later as an
        // empty public_key rather than as a crash here.
        writeFile(m_site + QStringLiteral("/autoupdate.ini"),
                  "[deployment]\r\nftp_user=" + m_ftp->user() +
                      "\r\nftp_password=" + ScrambleText(m_ftp->password(), kScrambleKey) +
                      "\r\nscramble_key=5A3C96E1F0874B2D\r\nftp_port=" + QByteArray::number(m_ftp->port()) +
                      "\r\nftp_passive=1\r\nrecheck_wait=0\r\npublic_key=" +
                      readFile(m_work + QStringLiteral("/release.pub")).split('\n').value(1).trimmed() + "\r\n");
        // productdir has to name the folder that address() uploads to, and Sys_name a file that
        // releaseFolder writes; the tests read both back from this file after an update.
        writeFile(m_site + QStringLiteral("/Davazire.inf"),
                  "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/qmxt/yaodian/\r\nclient_version=1\r\ndatapw=0\r\n"
                  "server=127.0.0.1\r\nport=1\r\n[System_usestring]\r\nSys_name=prog.sh\r\n");
        const QString program = m_site + QStringLiteral("/autoupdate");
        // QFile::copy does not overwrite, so a second call would fail without this check. The copy
        // keeps the permissions of its source and can be run from the site folder.
        if (!QFile::exists(program)) {
            ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), program));
        }
    }

    ProcessResult tool(const QStringList& arguments) const
    {
        // Run in the work folder, so arguments such as "r2", "notes.txt" or "password" are
        // relative to it. A failing exit code is only returned; the caller has to check it.
        return runProgram(QStringLiteral(AU_PUBLISH_TOOL), arguments, {}, m_work);
    }

    // The site's updater, as a scheduled task runs it there.
    ProcessResult site(const QStringList& arguments) const
    {
        return runProgram(m_site + QStringLiteral("/autoupdate"), arguments, {}, m_site);
    }

    // A release folder of programs and data, the helper a program its owner may execute.
    void releaseFolder(const QString& name, int version, const std::map<QString, QByteArray>& more = {}) const
    {
        const QString from = m_work + QLatin1Char('/') + name;
        // Starts from nothing, so a file passed in "more" by an earlier call with the same name
        // cannot slip into this release.
        QDir(from).removeRecursively();
        // prog.sh and table.dat carry the version and so differ from release to release, while
        // helper.sh stays the same. prog.sh is deliberately not given an execute bit here, unlike
        // helper.sh.
        writeFile(from + QStringLiteral("/prog.sh"), "#!/bin/sh\necho release " + QByteArray::number(version) + "\n");
        writeFile(from + QStringLiteral("/helper.sh"), "#!/bin/sh\necho helper\n");
        ::chmod(QFile::encodeName(from + QStringLiteral("/helper.sh")).constData(), 0755);
        writeFile(from + QStringLiteral("/data/table.dat"), "table " + QByteArray::number(version));
        // Written last, so an entry may also replace one of the standard files. Paths may contain
        // folders, as "Update/prog.sh" does.
        for (const auto& [path, content] : more) {
            writeFile(from + QLatin1Char('/') + path, content);
        }
    }

    ProcessResult release(const QString& from, int version, const QStringList& extra = {}) const
    {
        // Changes the local product folder; the server sees nothing of it until an upload. The
        // extra arguments go last.
        return tool(QStringList{QStringLiteral("release"), QStringLiteral("--from"), from, QStringLiteral("--version"),
                                QString::number(version)} +
                    extra);
    }

    // Release 2 published to the server, as every case starts.
    void publishTwo()
    {
        releaseFolder(QStringLiteral("r2"), 2);
        const ProcessResult made = release(QStringLiteral("r2"), 2);
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        const ProcessResult sent = tool({QStringLiteral("upload")});
        ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString() << sent.out.toStdString();
    }

    [[nodiscard]] QString product() const { return m_work + QStringLiteral("/product"); }
    [[nodiscard]] QString served() const { return m_server + QStringLiteral("/qmxt/yaodian"); }

    // What a refusal must leave as it was: the local product folder, the server, and what a site sees.
    struct State {
        // The first three parts come from different observers: the folder on disk, the server's
        // files read directly, and the output of the site's own check.
        std::map<QString, QByteArray> local;
        std::map<QString, QByteArray> server;
        QByteArray siteCheck;
        std::map<QString, QByteArray> site;

        friend bool operator==(const State&, const State&) = default;
    };
    static void expectSame(const State& before, const State& after)
    {
        // Part by part instead of one comparison of the whole, so that a failure shows which side
        // changed, and all four are reported in one run.
        EXPECT_EQ(after.local, before.local);
        EXPECT_EQ(after.server, before.server);
        EXPECT_EQ(after.siteCheck, before.siteCheck);
        EXPECT_EQ(after.site, before.site);
    }
    State state() const
    {
        // The check runs before the trees are read because it may itself write to the site: it
        // fetches updatelog.txt, for example. Both snapshots of a test follow a check, so such a
        // file is in both and does not count as a change.
        const ProcessResult check = site({QStringLiteral("--check")});
        // The whole server root is read, not just served(), so files put in a wrong product folder
        // are noticed as well. The updater's log is left out because it would differ after another
        // run.
        return {treeOf(product(), {}, true), treeOf(m_server, {}, true), check.out,
                treeOf(m_site, {QStringLiteral("autoupdate.log"), QStringLiteral("autoupdate")}, true)};
    }

    // Declared first because the three paths are built from it. Members are destroyed in reverse
    // order, so m_ftp goes before the folder it was given is removed.
    QTemporaryDir m_root;
    QString m_work;
    QString m_server;
    QString m_site;
    std::unique_ptr<TlsFtpServer> m_ftp;
    mode_t m_oldMask = 022;
};

TEST_F(GuardRails, TheFirstReleaseNamesTheProductFolderSitesSetAndIsTwoOrMore)
{
    writeSettings({});
    releaseFolder(QStringLiteral("r2"), 2);
    const State before = state();
    const ProcessResult noProduct = release(QStringLiteral("r2"), 2);
    // A missing argument exits with 64, apart from the 1 of the refusals that depend on what the
    // release is.
    EXPECT_EQ(noProduct.exitCode, 64) << noProduct.err.toStdString();
    EXPECT_TRUE(noProduct.err.contains("needs --product")) << noProduct.err.toStdString();
    EXPECT_TRUE(noProduct.err.contains("productdir")) << noProduct.err.toStdString();
    const ProcessResult one =
        release(QStringLiteral("r2"), 1, {QStringLiteral("--product"), QStringLiteral("/qmxt/yaodian/")});
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_TRUE(one.err.contains("must be version 2 or more: sites that have no version yet are at version 1"))
        << one.err.toStdString();
    expectSame(before, state());
    // expectSame cannot tell an absent product folder from an empty one, so its absence is asked
    // for here.
    EXPECT_FALSE(QFile::exists(product()));

    // Once released, the folder's product is the one a later release and sign take.
    writeSettings({});
    ASSERT_EQ(
        release(QStringLiteral("r2"), 2, {QStringLiteral("--product"), QStringLiteral("/qmxt/yaodian/")}).exitCode, 0);
    releaseFolder(QStringLiteral("r3"), 3);
    const ProcessResult next = release(QStringLiteral("r3"), 3);
    ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();
    // The product was given as "/qmxt/yaodian/" and is reported without the outer slashes. Neither
    // the settings nor the arguments name it this time, so it can only come from the folder.
    EXPECT_TRUE(next.out.contains("product qmxt/yaodian,")) << next.out.toStdString();
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    // For the site's --check, 100 means that an update is offered, here 3 to a site at 1; once the
    // site is up to date the same call exits with 0.
    EXPECT_EQ(site({QStringLiteral("--check")}).exitCode, 100);
}

TEST_F(GuardRails, AReleaseGoesOnlyToTheFolderOfItsProduct)
{
    publishTwo();
    releaseFolder(QStringLiteral("r3"), 3);
    // Released but not uploaded: the local folder is at 3 and the server at 2, so an upload that
    // wrongly went ahead would have something to send.
    ASSERT_EQ(release(QStringLiteral("r3"), 3).exitCode, 0);
    const State before = state();
    const QStringList elsewhere = {QStringLiteral("upload"), QStringLiteral("--password-file"),
                                   QStringLiteral("password"), QStringLiteral("product"),
                                   address(QStringLiteral("/qmxt/other"))};
    const ProcessResult refused = tool(elsewhere);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("signed for the product qmxt/yaodian, but the address uploads it to qmxt/other"))
        << refused.err.toStdString();
    expectSame(before, state());
    // An empty folder would not appear in the server's tree, hence the separate question.
    EXPECT_FALSE(QFile::exists(m_server + QStringLiteral("/qmxt/other")));

    // A settings file that names another product than the folder's release stops the release itself.
    writeSettings(QStringLiteral("/qmxt/other/"));
    // Neither the new release folder nor the settings file is part of State, so the snapshot taken
    // earlier still holds for the comparison below.
    releaseFolder(QStringLiteral("r4"), 4);
    const ProcessResult mixed = release(QStringLiteral("r4"), 4);
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_TRUE(mixed.err.contains("names the product qmxt/other, but the release in")) << mixed.err.toStdString();
    expectSame(before, state());

    // A mirror may keep the product in another folder: sites map it to their productdir.
    const ProcessResult mirror = tool(QStringList{elsewhere.front(), QStringLiteral("--mirror")} + elsewhere.mid(1));
    EXPECT_EQ(mirror.exitCode, 0) << mirror.err.toStdString();
    EXPECT_EQ(treeOf(m_server + QStringLiteral("/qmxt/other")), treeOf(product()));
}

struct SiteFileCase {
    const char* label;
    const char* file; // in the release folder
    bool shippable;   // with --ship-site-settings
};

// GuardRails is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class SiteFiles : public GuardRails, public ::testing::WithParamInterface<SiteFileCase> {};

TEST_P(SiteFiles, AreRefusedUnlessTheReleaseMeansToShipSettings)
{
    publishTwo();
    // All cases carry the same content, so the file's name alone decides the outcome.
    releaseFolder(QStringLiteral("r3"), 3,
                  {{QString::fromLatin1(GetParam().file), "[qmdatacont]\r\nupdate=vendor\r\n"}});
    const State before = state();
    const ProcessResult refused = release(QStringLiteral("r3"), 3);
    EXPECT_EQ(refused.exitCode, 1);
    // The refusal mentions the switch just for files that the switch can let through; for the
    // others it would be a false lead.
    EXPECT_TRUE(refused.err.contains(GetParam().shippable ? "--ship-site-settings" : "no release may ship it"))
        << refused.err.toStdString();
    expectSame(before, state());
    const ProcessResult meant = release(QStringLiteral("r3"), 3, {QStringLiteral("--ship-site-settings")});
    EXPECT_EQ(meant.exitCode, GetParam().shippable ? 0 : 1) << meant.err.toStdString();
    // With the switch, a shippable file makes a real release and the local folder rightly changes.
    // The others must leave everything alone even then.
    if (!GetParam().shippable) {
        expectSame(before, state());
    }
}

// "AutoUpdate.ini" differs in case from the site's autoupdate.ini, so the refusal must not depend
// on case. Labels become part of the test names and must therefore be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Names, SiteFiles,
                         ::testing::Values(SiteFileCase{"SiteSettings", "Davazire.inf", true},
                                           SiteFileCase{"DeploymentSettings", "AutoUpdate.ini", true},
                                           SiteFileCase{"Log", "autoupdate.log", false},
                                           SiteFileCase{"RotatedLog", "autoupdate.log.2", false},
                                           SiteFileCase{"AcceptedRelease", ".autoupdate-release", false},
                                           SiteFileCase{"StagingFolder", "Update/prog.sh", false},
                                           SiteFileCase{"ChecksVersionFile", "version.ini", false}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A release that means to ship the site's settings: the site keeps its server, product folder, database
// and Sys_name, takes the new key, and updates again afterwards.
TEST_F(GuardRails, ShippedSiteSettingsKeepTheSitesConnection)
{
    publishTwo();
    // update, productdir and Sys_name all differ from the site's values, so keeping them can be
    // told from overwriting them. "report" is a key the site lacks, which shows that the file was
    // merged and not just ignored.
    releaseFolder(
        QStringLiteral("r3"), 3,
        {{QStringLiteral("Davazire.inf"), "[qmdatacont]\r\nupdate=vendor.example.com\r\nproductdir=/elsewhere/\r\n"
                                          "report=daily\r\n[System_usestring]\r\nSys_name=other.exe\r\n"}});
    ASSERT_EQ(release(QStringLiteral("r3"), 3, {QStringLiteral("--ship-site-settings")}).exitCode, 0);
    // Signing again needs the same word: the manifests name the file.
    EXPECT_EQ(tool({QStringLiteral("sign")}).exitCode, 1);
    ASSERT_EQ(tool({QStringLiteral("sign"), QStringLiteral("--ship-site-settings")}).exitCode, 0);
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    const ProcessResult updated = site({QStringLiteral("--update"), QStringLiteral("--no-launch")});
    ASSERT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    const QByteArray settings = readFile(m_site + QStringLiteral("/Davazire.inf"));
    EXPECT_TRUE(settings.contains("update=127.0.0.1\r\n")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("productdir=/qmxt/yaodian/\r\n")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("Sys_name=prog.sh\r\n")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("report=daily\r\n")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("client_version=3\r\n")) << settings.toStdString();
    // Exit 0 shows two things: the kept address and folder still reach the server, and the site,
    // now at 3, is offered nothing more.
    EXPECT_EQ(site({QStringLiteral("--check")}).exitCode, 0);
}

// A file deleted from the product folder by hand: signing and uploading refuse, naming it, and retract
// takes it out of the release as one signed step, so that a site gets the rest without a failed row.
TEST_F(GuardRails, AFileGoneFromTheFolderIsRetractedNotSigned)
{
    publishTwo();
    ASSERT_TRUE(QFile::remove(product() + QStringLiteral("/bin/helper.sh")));
    // Taken after the file is removed, so what is compared is the effect of the refused commands
    // and not the deletion itself.
    const State before = state();
    const ProcessResult sign = tool({QStringLiteral("sign")});
    EXPECT_EQ(sign.exitCode, 1);
    EXPECT_TRUE(sign.err.contains("name files it does not hold: bin/helper.sh (in log/2.ini)"))
        << sign.err.toStdString();
    EXPECT_TRUE(sign.err.contains("retract --file")) << sign.err.toStdString();
    const ProcessResult check = tool({QStringLiteral("upload"), QStringLiteral("--check")});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(check.err.contains("helper.sh is in the signed release")) << check.err.toStdString();
    expectSame(before, state());

    const ProcessResult retracted =
        tool({QStringLiteral("retract"), QStringLiteral("--file"), QStringLiteral("bin/helper.sh")});
    ASSERT_EQ(retracted.exitCode, 0) << retracted.err.toStdString();
    EXPECT_FALSE(readFile(product() + QStringLiteral("/log/2.ini")).contains("helper.sh"));
    const ProcessResult sent = tool({QStringLiteral("upload")});
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.contains("removed\tbin/helper.sh")) << sent.out.toStdString();
    const ProcessResult updated = site({QStringLiteral("--update"), QStringLiteral("--no-launch")});
    EXPECT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    // The searched word is Chinese for "failed", as it appears in the updater's output for a file
    // it could not install.
    EXPECT_FALSE(updated.out.contains("失败")) << updated.out.toStdString();
    EXPECT_EQ(readFile(m_site + QStringLiteral("/prog.sh")), "#!/bin/sh\necho release 2\n");
    EXPECT_FALSE(QFile::exists(m_site + QStringLiteral("/helper.sh")));
}

// The newest release taken back: sites that did not install it are offered the release before, whole.
TEST_F(GuardRails, TheNewestReleaseIsRetractedToTheOneBefore)
{
    publishTwo();
    const QByteArray twoVersions = readFile(product() + QStringLiteral("/version.ini"));
    // tool.dll exists in release 3 alone, so retracting has to delete it, whereas prog.sh has to
    // return to its earlier content. Data version 4 makes the step back to 1 visible.
    releaseFolder(QStringLiteral("r3"), 3, {{QStringLiteral("tool.dll"), "new in 3"}});
    ASSERT_EQ(release(QStringLiteral("r3"), 3, {QStringLiteral("--data-version"), QStringLiteral("4")}).exitCode, 0);
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);

    const ProcessResult retracted = tool({QStringLiteral("retract"), QStringLiteral("--newest")});
    ASSERT_EQ(retracted.exitCode, 0) << retracted.err.toStdString();
    EXPECT_TRUE(retracted.out.contains("offers version 2 (data version 1)")) << retracted.out.toStdString();
    EXPECT_FALSE(QFile::exists(product() + QStringLiteral("/log/3.ini")));
    EXPECT_FALSE(QFile::exists(product() + QStringLiteral("/bin/tool.dll")));
    EXPECT_EQ(readFile(product() + QStringLiteral("/bin/prog.sh")), "#!/bin/sh\necho release 2\n");
    EXPECT_EQ(readFile(product() + QStringLiteral("/version.ini")), twoVersions);
    // Compressed files that release 3 added to bin must go with it.
    EXPECT_TRUE(QDir(product() + QStringLiteral("/bin")).entryList({QStringLiteral("*.zst")}).isEmpty());
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    // Equal trees also prove that this upload removed log/3.ini and bin/tool.dll from the server,
    // where the earlier upload had put them.
    EXPECT_EQ(treeOf(served()), treeOf(product()));

    const ProcessResult updated = site({QStringLiteral("--update"), QStringLiteral("--no-launch")});
    EXPECT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    EXPECT_EQ(readFile(m_site + QStringLiteral("/prog.sh")), "#!/bin/sh\necho release 2\n");
    EXPECT_FALSE(QFile::exists(m_site + QStringLiteral("/tool.dll")));
    EXPECT_TRUE(readFile(m_site + QStringLiteral("/Davazire.inf")).contains("client_version=2\r\n"));

    // Without the history of the release before, a changed file cannot be given back: refused.
    releaseFolder(QStringLiteral("r3b"), 3);
    // The history folder named here holds nothing of release 2, and the retract below is pointed
    // at the same folder, so the old prog.sh cannot be found.
    ASSERT_EQ(release(QStringLiteral("r3b"), 3,
                      {QStringLiteral("--delta-from"), QStringLiteral("0"), QStringLiteral("--history"),
                       QStringLiteral("elsewhere")})
                  .exitCode,
              0);
    const State before = state();
    const ProcessResult noHistory = tool({QStringLiteral("retract"), QStringLiteral("--newest"),
                                          QStringLiteral("--history"), QStringLiteral("elsewhere")});
    EXPECT_EQ(noHistory.exitCode, 1);
    EXPECT_TRUE(
        noHistory.err.contains("Release 3 changed bin/prog.sh, and the history folder elsewhere keeps no earlier "
                               "version of it"))
        << noHistory.err.toStdString();
    expectSame(before, state());
}

// The server keeps what no release put there; --delete takes those, and a file whose name starts with "."
// goes only when named (pure-ftpd leaves such files out of its listings, as most servers do, so they are
// never even seen otherwise).
TEST_F(GuardRails, AnUploadRemovesOnlyWhatAReleasePutThere)
{
    releaseFolder(QStringLiteral("r2"), 2, {{QStringLiteral("old.dll"), "of release 2"}});
    ASSERT_EQ(release(QStringLiteral("r2"), 2).exitCode, 0);
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    writeFile(served() + QStringLiteral("/README"), "how to reach support");
    writeFile(served() + QStringLiteral("/.ftpquota"), "2 1024");
    writeFile(served() + QStringLiteral("/old/setup.exe"), "an installer");
    // Deleting a file needs write permission on its folder, and "old" was just created by this
    // process, so the account must own it before --delete can empty it.
    giveToFtpAccount(served());
    ASSERT_EQ(tool({QStringLiteral("retract"), QStringLiteral("--file"), QStringLiteral("bin/old.dll")}).exitCode, 0);

    const ProcessResult check = tool({QStringLiteral("upload"), QStringLiteral("--check")});
    // For upload --check, 100 means that an upload would change the server; here it would remove
    // old.dll.
    EXPECT_EQ(check.exitCode, 100);
    for (const char* line : {"remove\tbin/old.dll", "keep\tREADME", "keep\told/setup.exe"}) {
        EXPECT_TRUE(check.out.contains(line)) << line << '\n' << check.out.toStdString();
    }
    const ProcessResult sent = tool({QStringLiteral("upload")});
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_FALSE(QFile::exists(served() + QStringLiteral("/bin/old.dll")));
    EXPECT_TRUE(QFile::exists(served() + QStringLiteral("/README")));
    EXPECT_TRUE(QFile::exists(served() + QStringLiteral("/old/setup.exe")));
    // README and old/setup.exe make two. The .ftpquota file is not counted because the listing
    // does not show it.
    EXPECT_TRUE(sent.out.contains("Kept 2 file(s)")) << sent.out.toStdString();

    ASSERT_EQ(tool({QStringLiteral("upload"), QStringLiteral("--delete")}).exitCode, 0);
    EXPECT_FALSE(QFile::exists(served() + QStringLiteral("/README")));
    EXPECT_FALSE(QFile::exists(served() + QStringLiteral("/old/setup.exe")));
    EXPECT_TRUE(QFile::exists(served() + QStringLiteral("/.ftpquota")));
    ASSERT_EQ(tool({QStringLiteral("upload"), QStringLiteral("--delete-file"), QStringLiteral(".ftpquota")}).exitCode,
              0);
    EXPECT_FALSE(QFile::exists(served() + QStringLiteral("/.ftpquota")));
    // treeOf reads the disk and includes hidden files, so a leftover .ftpquota would make the
    // trees differ.
    EXPECT_EQ(treeOf(served()), treeOf(product()));
}

// Release notes written in UTF-8 reach sites in the GBK they read; a character GBK cannot hold is
// refused, naming it, before anything changes.
TEST_F(GuardRails, ReleaseNotesReachSitesInGbk)
{
    publishTwo();
    releaseFolder(QStringLiteral("r3"), 3);
    // The text opens with a UTF-8 byte order mark and ends in the four bytes F0 9F 9A 80, which
    // are U+1F680, the character the refusal has to name.
    writeFile(m_work + QStringLiteral("/notes.txt"), "\xef\xbb\xbf\xe7\x89\x88\xe6\x9c\xac 3 \xf0\x9f\x9a\x80\r\n");
    const State before = state();
    const ProcessResult refused =
        release(QStringLiteral("r3"), 3, {QStringLiteral("--notes"), QStringLiteral("notes.txt")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("(U+1F680) on line 1")) << refused.err.toStdString();
    expectSame(before, state());

    writeFile(m_work + QStringLiteral("/notes.txt"), "\xef\xbb\xbf\xe7\x89\x88\xe6\x9c\xac 3\r\n");
    ASSERT_EQ(release(QStringLiteral("r3"), 3, {QStringLiteral("--notes"), QStringLiteral("notes.txt")}).exitCode, 0);
    ASSERT_EQ(tool({QStringLiteral("upload")}).exitCode, 0);
    // The mark is gone, the two Chinese characters take two bytes each instead of three, and the
    // line ending is unchanged.
    EXPECT_EQ(readFile(served() + QStringLiteral("/bin/updatelog.txt")), "\xb0\xe6\xb1\xbe 3\r\n");
    EXPECT_EQ(site({QStringLiteral("--check")}).exitCode, 100);
    // The check alone brings the notes to the site, before any update is installed.
    EXPECT_EQ(readFile(m_site + QStringLiteral("/updatelog.txt")), "\xb0\xe6\xb1\xbe 3\r\n");
}

// The programs of a release arrive executable at a site; its other files do not.
TEST_F(GuardRails, ProgramsArriveExecutable)
{
    publishTwo();
    // FTP uploads carry no permission bits, so this list tells sites what to make executable.
    // prog.sh is absent because it had no execute bit in the release folder; it becomes executable
    // at the site through Sys_name instead.
    EXPECT_EQ(readFile(served() + QStringLiteral("/PROGRAMS")), "program bin/helper.sh\n");
    const ProcessResult updated = site({QStringLiteral("--update"), QStringLiteral("--no-launch")});
    ASSERT_EQ(updated.exitCode, 0) << updated.out.toStdString() << updated.err.toStdString();
    EXPECT_EQ(modeOf(m_site + QStringLiteral("/helper.sh")), 0755U);
    EXPECT_EQ(modeOf(m_site + QStringLiteral("/data/table.dat")), 0644U);
    // Sys_name, as ever.
    EXPECT_TRUE(QFileInfo(m_site + QStringLiteral("/prog.sh")).isExecutable());
}

// Every server of the settings file: the check shows each one's expiry and warns two weeks before it,
// and renew, the one command of a timer, signs again and brings the new signature to all of them.
TEST_F(GuardRails, RenewSignsAgainAndUploadsToEveryServer)
{
    QDir().mkpath(m_server + QStringLiteral("/mirror"));
    giveToFtpAccount(m_server + QStringLiteral("/mirror"));
    writeSettings(QStringLiteral("/qmxt/yaodian/"),
                  "[server mirror]\naddress=" + address(QStringLiteral("/mirror/yaodian")).toUtf8() +
                      "\npassword_file=password\npassive=1\n");
    releaseFolder(QStringLiteral("r2"), 2);
    // Five days lie inside the two weeks of warning, so the check below has to warn at once.
    // publishTwo is not used because it sets no expiry.
    ASSERT_EQ(release(QStringLiteral("r2"), 2, {QStringLiteral("--expires"), QStringLiteral("5d")}).exitCode, 0);
    const ProcessResult sent = tool({QStringLiteral("upload")});
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString() << sent.out.toStdString();
    EXPECT_TRUE(sent.out.contains("server\tprimary") && sent.out.contains("server\tmirror")) << sent.out.toStdString();
    EXPECT_EQ(treeOf(m_server + QStringLiteral("/mirror/yaodian")), treeOf(product()));

    const ProcessResult check = tool({QStringLiteral("upload"), QStringLiteral("--check")});
    EXPECT_EQ(check.exitCode, 0) << check.err.toStdString();
    // One warning for each of the two servers. The exit code stays 0, since nothing is left to
    // upload and a warning does not alter it.
    EXPECT_EQ(check.out.count("warning\tthe release on this server expires in 5 day(s)"), 2) << check.out.toStdString();

    const ProcessResult renewed = tool({QStringLiteral("renew"), QStringLiteral("--expires"), QStringLiteral("60d")});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err.toStdString() << renewed.out.toStdString();
    // Each server gets its own copy of the new signature, hence two lines.
    EXPECT_EQ(renewed.out.count("sent\tSHA256SUMS.minisig"), 2) << renewed.out.toStdString();
    const ProcessResult after = tool({QStringLiteral("upload"), QStringLiteral("--check")});
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_FALSE(after.out.contains("warning")) << after.out.toStdString();
    EXPECT_EQ(treeOf(m_server + QStringLiteral("/mirror/yaodian")), treeOf(product()));
    EXPECT_EQ(treeOf(served()), treeOf(product()));
    EXPECT_EQ(site({QStringLiteral("--check")}).exitCode, 100);

    // A server that is down fails the renewal there, the others get it all the same.
    writeSettings(QStringLiteral("/qmxt/yaodian/"),
                  "[server down]\naddress=ftp://vendor@127.0.0.1:1/x\npassword_file=password\n");
    const ProcessResult partly = tool({QStringLiteral("renew")});
    EXPECT_EQ(partly.exitCode, 1);
    EXPECT_TRUE(partly.err.contains("autoupdate-publish: down: ")) << partly.err.toStdString();
    // The renewal has rewritten the signature in the local folder, so equal trees mean that the
    // primary received it although the command as a whole exited with 1. The mirror is no longer
    // in the settings and is not compared.
    EXPECT_EQ(treeOf(served()), treeOf(product()));
}

} // namespace
} // namespace au::test
