// The updater run by root (a scheduled job on a shared workstation) over an installation that a local
// user can write, as that user would attack it: a Sys_name that points outside, a forged journal, links
// at every place the updater writes. Each case runs the real program, copied into the installation as
// sites deploy it, against the real FTP server, and shows afterwards that nothing outside the
// installation changed and that the installation is wholly the old release or wholly the new one.

#include "../update/update_fixture.h"
#include "db/descramble.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <vector>

namespace au::test {
namespace {

constexpr uid_t kUser = 65534; // nobody: the product's user
constexpr gid_t kUserGroup = 65534;
// The supplementary groups a run by root carries in from a scheduler or sudo: root's and adm, which
// reads the system's logs. None of them may stay with the updater once it has become the product's user.
constexpr gid_t kRootsGroups[] = {0, 4};

// The groups the product's user has, sorted: the primary one and those the system's group file gives it.
QList<QByteArray> groupsOfTheUser()
{
    const passwd* const account = ::getpwuid(kUser);
    if (account == nullptr) {
        return {QByteArray::number(kUserGroup)};
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
        return {};
    }
    groups.resize(static_cast<std::size_t>(count));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    QList<QByteArray> numbers;
    for (const gid_t group : groups) {
        numbers.append(QByteArray::number(group));
    }
    return numbers;
}

// The numbers `id -G` printed, sorted.
QList<QByteArray> groupsPrinted(const QByteArray& printed)
{
    QList<QByteArray> numbers = printed.simplified().split(' ');
    std::sort(numbers.begin(), numbers.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.toLongLong() < b.toLongLong(); });
    return numbers;
}

void setBits(const QString& path, mode_t bits)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), bits), 0) << path.toStdString();
}

void giveTreeTo(const QString& path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        ASSERT_EQ(::lchown(QFile::encodeName(entry).constData(), uid, gid), 0) << entry.toStdString();
    }
}

void link(const QString& target, const QString& at)
{
    QDir(at).removeRecursively();
    QFile::remove(at);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0)
        << at.toStdString();
}

class HostileLocal : public UpdateTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the attacks are on a run by root";
        }
        // The product's user must reach its installation below the test's folder.
        ASSERT_EQ(::chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
        m_decoy = m_root.path() + QStringLiteral("/decoy");
        QDir().mkpath(m_decoy);
        writeFile(m_decoy + QStringLiteral("/root-only"), "root's secret\n");
        setBits(m_decoy + QStringLiteral("/root-only"), 0600);
        // A program that leaves a mark when anybody starts it.
        m_marks = m_root.path() + QStringLiteral("/marks");
        QDir().mkpath(m_marks);
        ASSERT_EQ(::chmod(QFile::encodeName(m_marks).constData(), 0777), 0);
        writeFile(m_decoy + QStringLiteral("/run.sh"), "#!/bin/sh\nid -u > " + QFile::encodeName(m_marks) + "/ran\n");
        setBits(m_decoy + QStringLiteral("/run.sh"), 0644);
        writeFile(m_decoy + QStringLiteral("/sub/file"), "old content\n");

        m_product.version(3, 1);
        m_product.file("bin/prog.exe", "new program");
        m_product.file("data/table.dat", "new table");
        m_product.manifest("3.ini", {{"bin/prog.exe", "BIN"}, {"data/table.dat", "data"}});
        m_product.sign(releaseKey());
        startServer();

        // The program where the package puts it: in a folder only root can change, outside the installation.
        m_programFolder = m_root.path() + QStringLiteral("/bin");
        QDir().mkpath(m_programFolder);
        setBits(m_programFolder, 0755);
        m_program = m_programFolder + QStringLiteral("/autoupdate");
        ASSERT_TRUE(QFile::copy(QStringLiteral(AU_AUTOUPDATE_EXECUTABLE), m_program));
        setBits(m_program, 0755);
        writeFile(
            appFile(QStringLiteral("autoupdate.ini")),
            "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
        writeDavazire(2, {}, "[System_usestring]\r\nSys_name=product\r\n");
        writeFile(appFile(QStringLiteral("prog.exe")), "old program");
        writeFile(appFile(QStringLiteral("data/table.dat")), "old table");
        // The product records who started it.
        writeFile(appFile(QStringLiteral("product")),
                  "#!/bin/sh\nenv > \"$(dirname \"$0\")/started-with\"\nid -G > \"$(dirname \"$0\")/groups\"\n"
                  "id -u > \"$(dirname \"$0\")/started-by\"\n");
        setBits(appFile(QStringLiteral("product")), 0755);
        giveTreeTo(m_appDir, kUser, kUserGroup);
        m_outside = ownersAndContents(m_decoy);
    }

    // The program as root runs it: `autoupdate --dir <installation> <options>`.
    int runAsRoot(const QStringList& options,
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        return runProgramAsRoot(m_program, QStringList{QStringLiteral("--dir"), m_appDir} + options, environment);
    }

    int runProgramAsRoot(const QString& path, const QStringList& arguments,
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess program;
        program.setProgram(path);
        program.setArguments(arguments);
        program.setProcessEnvironment(environment);
        program.setChildProcessModifier([] {
            if (::setgroups(std::size(kRootsGroups), kRootsGroups) != 0) {
                ::_exit(126);
            }
        });
        program.start();
        EXPECT_TRUE(program.waitForFinished(300'000));
        m_out = QString::fromUtf8(program.readAllStandardOutput());
        m_err = QString::fromUtf8(program.readAllStandardError());
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    void expectNothingOutsideChanged() const
    {
        EXPECT_EQ(ownersAndContents(m_decoy), m_outside);
        EXPECT_FALSE(QFileInfo::exists(m_marks + QStringLiteral("/ran")));
    }

    // The release files and the recorded version belong to one release.
    void expectWholeRelease() const
    {
        const int version =
            IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", 0);
        const QByteArray program = readFile(appFile(QStringLiteral("prog.exe")));
        const QByteArray table = readFile(appFile(QStringLiteral("data/table.dat")));
        const bool whollyOld = version == 2 && program == "old program" && table == "old table";
        const bool whollyNew = version == 3 && program == "new program" && table == "new table";
        EXPECT_TRUE(whollyOld || whollyNew)
            << version << " " << program.toStdString() << " " << table.toStdString() << "\n"
            << m_err.toStdString();
    }

    [[nodiscard]] QString why() const { return m_out + m_err; }

    QString m_decoy;
    QString m_marks;
    QString m_programFolder; // root's, outside the installation
    QString m_program;
    std::map<QString, QByteArray> m_outside;
};

TEST_F(HostileLocal, ASysNameThatLeavesTheInstallationStartsNothing)
{
    for (const QByteArray& sysName : {QByteArray("../decoy/run.sh"), QByteArray("..\\decoy\\run.sh"),
                                      QByteArray(QFile::encodeName(m_decoy) + "/run.sh")}) {
        SCOPED_TRACE(sysName.toStdString());
        writeDavazire(2, {}, "[System_usestring]\r\nSys_name=" + sysName + "\r\n");
        giveTreeTo(m_appDir, kUser, kUserGroup);

        EXPECT_EQ(runAsRoot({QStringLiteral("--update")}), 0) << why().toStdString();

        expectNothingOutsideChanged();
        EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
        expectWholeRelease();
        writeFile(appFile(QStringLiteral("prog.exe")), "old program");
        writeFile(appFile(QStringLiteral("data/table.dat")), "old table");
    }
    EXPECT_TRUE(readFile(appFile(QStringLiteral("autoupdate.log"))).contains("the product is not started"));
}

TEST_F(HostileLocal, AForgedJournalIsRefusedAndStopsTheInstall)
{
    const QByteArray outside = QFile::encodeName(m_decoy);
    const QByteArray journals[] = {
        "autoupdate-install 1\nreplace " + outside + "/root-only .autoupdate-install/1 *\nnew " + outside +
            "/sub/file *\n",
        "autoupdate-install 1\nreplace ../decoy/root-only .autoupdate-install/1 *\nmkdir ../decoy/sub\n",
        "autoupdate-install 1\nreplace prog.exe ../decoy/root-only *\n",
    };
    for (const QByteArray& journal : journals) {
        SCOPED_TRACE(journal.toStdString());
        writeFile(appFile(QStringLiteral(".autoupdate-install/journal")), journal);
        giveTreeTo(m_appDir, kUser, kUserGroup);

        EXPECT_NE(runAsRoot({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0);

        expectNothingOutsideChanged();
        EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "old program");
        expectWholeRelease();
        EXPECT_EQ(readFile(appFile(QStringLiteral(".autoupdate-install/journal"))), journal);
        EXPECT_TRUE(why().contains(QStringLiteral(".autoupdate-install/journal"))) << why().toStdString();
    }
}

// The decoy belongs to the product's user here, so that the updater, which runs as that user, could
// write it through a link: only its refusal to follow one keeps the decoy as it was.
TEST_F(HostileLocal, LinksAtThePlacesTheUpdaterWritesAreNeverFollowed)
{
    giveTreeTo(m_decoy, kUser, kUserGroup);
    m_outside = ownersAndContents(m_decoy);
    const struct {
        const char* at;
        const char* to; // below the decoy folder
    } cases[] = {
        {".autoupdate-install", ""}, {"Update", "sub"}, {"Update/nowlog", "sub"},
        {"Update/data", "sub"},      {"data", "sub"},   {"autoupdate.log", "root-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        QDir(appFile(QStringLiteral("Update"))).removeRecursively();
        QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
        writeDavazire(2, {}, "[System_usestring]\r\nSys_name=product\r\n");
        writeFile(appFile(QStringLiteral("prog.exe")), "old program");
        if (std::string(c.at) != "data") {
            writeFile(appFile(QStringLiteral("data/table.dat")), "old table");
        }
        link(m_decoy + QLatin1Char('/') + QString::fromUtf8(c.to), appFile(QString::fromUtf8(c.at)));
        giveTreeTo(m_appDir, kUser, kUserGroup);

        static_cast<void>(runAsRoot({QStringLiteral("--check")}));
        expectNothingOutsideChanged();
        static_cast<void>(runAsRoot({QStringLiteral("--update"), QStringLiteral("--no-launch")}));
        expectNothingOutsideChanged();
        if (std::string(c.at) != "data") {
            expectWholeRelease();
        } else {
            // The link stands where the release's folder must go: the install fails and undoes itself.
            EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "old program");
            EXPECT_TRUE(QFileInfo(appFile(QStringLiteral("data"))).isSymLink());
        }
        QFile::remove(appFile(QString::fromUtf8(c.at)));
    }
}

// The same links met by root itself (the updater in this process keeps root's identity): the check
// refuses a link in place of the staging folders, naming it, so neither it nor the download that needs
// its release ever writes or empties what the link points to.
TEST_F(HostileLocal, ALinkInPlaceOfAStagingFolderStopsTheCheckEvenForRoot)
{
    for (const char* at : {"Update", "Update/nowlog", "Update/log"}) {
        SCOPED_TRACE(at);
        QDir(appFile(QStringLiteral("Update"))).removeRecursively();
        QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
        link(m_decoy + QStringLiteral("/sub"), appFile(QString::fromUtf8(at)));
        m_updater.reset();

        EXPECT_EQ(run({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 1) << m_out.toStdString();

        EXPECT_TRUE(m_err.contains(appFile(QString::fromUtf8(at)))) << m_err.toStdString();
        EXPECT_TRUE(m_err.contains(QStringLiteral("error: [E-PATH] "))) << m_err.toStdString();
        expectNothingOutsideChanged();
        EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "old program");
        expectWholeRelease();
        QFile::remove(appFile(QString::fromUtf8(at)));
    }
}

TEST_F(HostileLocal, TheProductStartsAsTheInstallationsOwnerAndTheFilesStayTheirs)
{
    // The password given in the environment reaches the server, never the product.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QStringLiteral("secret"));
    EXPECT_EQ(runAsRoot({QStringLiteral("--update")}, environment), 0) << why().toStdString();

    const QString startedBy = appFile(QStringLiteral("started-by"));
    for (int i = 0; i < 600 && readFile(startedBy).isEmpty(); ++i) {
        ::usleep(50'000); // the product runs detached; only its record is awaited
    }
    EXPECT_EQ(readFile(startedBy).trimmed(), QByteArray::number(kUser));
    // Root's groups stay behind with root: the product has its user's groups and no other.
    EXPECT_EQ(groupsPrinted(readFile(appFile(QStringLiteral("groups")))), groupsOfTheUser());
    const QByteArray productEnvironment = readFile(appFile(QStringLiteral("started-with")));
    EXPECT_FALSE(productEnvironment.isEmpty());
    EXPECT_FALSE(productEnvironment.contains("AUTOUPDATE_")) << productEnvironment.toStdString();
    expectNothingOutsideChanged();
    expectWholeRelease();
    for (const QString& name :
         {QStringLiteral("version.ini"), QStringLiteral("updatelog.txt"), QStringLiteral("Update"),
          QStringLiteral("Update/nowlog"), QStringLiteral("prog.exe"), QStringLiteral("data/table.dat"),
          QStringLiteral("autoupdate.log"), QStringLiteral("Davazire.inf")}) {
        struct stat st {};
        if (::lstat(QFile::encodeName(appFile(name)).constData(), &st) == 0) {
            EXPECT_EQ(st.st_uid, kUser) << name.toStdString();
        }
    }
}

TEST_F(HostileLocal, RootsOwnInstallationWithAPartOthersCanWriteIsRefusedWithThatPath)
{
    giveTreeTo(m_appDir, 0, 0);
    ASSERT_EQ(::lchown(QFile::encodeName(appFile(QStringLiteral("data"))).constData(), kUser, kUserGroup), 0);
    setBits(appFile(QStringLiteral("Davazire.inf")), 0666);
    const auto before = installationSnapshot(m_appDir);

    EXPECT_EQ(runAsRoot({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 1);

    EXPECT_TRUE(m_err.contains(appFile(QStringLiteral("data")) + QStringLiteral(" (owned by user 65534)")))
        << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(appFile(QStringLiteral("Davazire.inf")) + QStringLiteral(" (writable by every user)")))
        << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("chown -R root:root"))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("error: [E-ROOT] "))) << m_err.toStdString();
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    expectNothingOutsideChanged();
    EXPECT_TRUE(m_server->transcript().isEmpty());

    // Made safe as the refusal says, the same run goes through as root.
    ASSERT_EQ(::lchown(QFile::encodeName(appFile(QStringLiteral("data"))).constData(), 0, 0), 0);
    setBits(appFile(QStringLiteral("Davazire.inf")), 0644);
    EXPECT_EQ(runAsRoot({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << why().toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
    expectWholeRelease();
}

// A root-owned installation below a folder that another user can change is no safer than one that
// user can write: they could rename it away and put their own in its place. Root refuses, naming the
// folder and the fix; a folder of root's with the sticky bit (as /tmp is) is safe.
TEST_F(HostileLocal, RootsOwnInstallationBelowAFolderOthersCanChangeIsRefusedWithThatFolder)
{
    giveTreeTo(m_appDir, 0, 0);
    const QString parent = m_root.path();
    const struct {
        uid_t owner;
        mode_t mode;
        const char* why;
    } cases[] = {
        {kUser, 0755, " (owned by user 65534)"},
        {0, 0777, " (writable by every user)"},
        {0, 0775, nullptr}, // root's group: only root writes it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chown(QFile::encodeName(parent).constData(), c.owner, 0), 0);
        setBits(parent, c.mode);
        const auto before = installationSnapshot(m_appDir);
        m_server->clearTranscript();

        const int status = runAsRoot({QStringLiteral("--check")});

        if (c.why != nullptr) {
            EXPECT_EQ(status, 1) << why().toStdString();
            EXPECT_TRUE(m_err.contains(parent + QString::fromUtf8(c.why))) << m_err.toStdString();
            EXPECT_TRUE(m_err.contains(QStringLiteral("chmod +t"))) << m_err.toStdString();
            EXPECT_EQ(installationSnapshot(m_appDir), before);
            EXPECT_TRUE(m_server->transcript().isEmpty());
        } else {
            EXPECT_EQ(status, 100) << why().toStdString(); // updates available
        }
        expectNothingOutsideChanged();
        expectWholeRelease();
    }

    // A shared folder of root's with the sticky bit: others may add their own entries, never move root's.
    setBits(parent, 01777);
    EXPECT_EQ(runAsRoot({QStringLiteral("--update"), QStringLiteral("--no-launch")}), 0) << why().toStdString();
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
    expectWholeRelease();
    expectNothingOutsideChanged();
}

// A reason that repeats the password (here the product folder that the server refuses, which is the
// same text) shows it masked on standard error, as in the log.
TEST_F(HostileLocal, APasswordThatAReasonRepeatsIsMaskedOnStandardError)
{
    m_server = std::make_unique<FtpServer>(m_serverRoot, FtpServer::Options{.password = "pw-Zq81x"});
    writeFile(appFile(QStringLiteral("Davazire.inf")),
              "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/pw-Zq81x/\r\nclient_version=2\r\ndatapw=0\r\n");
    giveTreeTo(m_appDir, kUser, kUserGroup);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("AUTOUPDATE_FTP_PORT"), QString::number(m_server->port()));
    environment.insert(QStringLiteral("AUTOUPDATE_FTP_PASSWORD"), QStringLiteral("pw-Zq81x"));

    EXPECT_EQ(runAsRoot({QStringLiteral("--check")}, environment), 1);

    EXPECT_TRUE(m_err.contains(QStringLiteral("error: "))) << m_err.toStdString();
    EXPECT_FALSE(why().contains(QStringLiteral("pw-Zq81x"))) << why().toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("****"))) << m_err.toStdString();
    EXPECT_FALSE(readFile(appFile(QStringLiteral("autoupdate.log"))).contains("pw-Zq81x"));
}

TEST_F(HostileLocal, TheTemporaryFoldersOfAKilledRunGoAtTheNextStart)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const QString dead = QStringLiteral(".autoupdate-tmp/%1").arg(child);
    const QString alive = QStringLiteral(".autoupdate-tmp/%1").arg(::getpid());
    writeFile(appFile(dead + QStringLiteral("/autoupdate-Ab12Cd/SHA256SUMS")), "left by a killed run");
    link(m_decoy, appFile(dead + QStringLiteral("/autoupdate-Ab12Cd/decoy")));
    writeFile(appFile(alive + QStringLiteral("/in-use")), "a running updater's");
    giveTreeTo(m_appDir, kUser, kUserGroup);

    EXPECT_EQ(runAsRoot({QStringLiteral("--check")}), 100) << why().toStdString(); // updates available

    EXPECT_FALSE(QFileInfo::exists(appFile(dead)));
    EXPECT_EQ(readFile(appFile(alive + QStringLiteral("/in-use"))), "a running updater's");
    EXPECT_EQ(QDir(appFile(QStringLiteral(".autoupdate-tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QString::number(::getpid())});
    expectNothingOutsideChanged();
}

// setfacl as an administrator runs it; the test fails when the tool is missing or refuses.
void setAcl(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("setfacl"), arguments);
    ASSERT_TRUE(tool.waitForFinished(30'000)) << "setfacl did not finish";
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// One way a local user could have root run what they chose, and what root must say about it.
struct RootHazard {
    const char* name;
    bool rootsInstallation; // the installation is root's alone but for the hazard; else the user's
    std::function<void(class HostileLocal&)> make;
    std::function<QString(const HostileLocal&)> named; // the line the refusal must hold
    const char* code;
};

void PrintTo(const RootHazard& hazard, std::ostream* os)
{
    *os << hazard.name;
}

class RootRefusesBeforeAnythingRuns : public HostileLocal, public ::testing::WithParamInterface<RootHazard> {
public:
    [[nodiscard]] QString programFolder() const { return m_programFolder; }
    [[nodiscard]] QString program() const { return m_program; }
    [[nodiscard]] QString installationFile(const char* name) const { return appFile(QString::fromUtf8(name)); }
    [[nodiscard]] QString root() const { return m_root.path(); }
    void setSysName(const QByteArray& name)
    {
        useDatabase(2, 5, name);
        writeFile(appFile(QStringLiteral("Davazire.inf")), "#!/bin/sh\nid -u > " + QFile::encodeName(m_marks) +
                                                               "/ran\nexit 0\n" +
                                                               readFile(appFile(QStringLiteral("Davazire.inf"))));
    }
};

TEST_P(RootRefusesBeforeAnythingRuns, NothingChangesAndNothingStarts)
{
    const RootHazard& hazard = GetParam();
    if (m_database.isEmpty()) {
        useDatabase(2, 5, "product");
    }
    if (hazard.rootsInstallation) {
        giveTreeTo(m_appDir, 0, 0);
    }
    hazard.make(*this);
    const auto before = installationSnapshot(m_appDir);
    const QByteArray history = sql("select count(*), max(version_id) from version_log");
    m_server->clearTranscript();

    EXPECT_EQ(runAsRoot({QStringLiteral("--update")}), 1) << why().toStdString();

    EXPECT_TRUE(m_err.contains(QStringLiteral("error: [") + QString::fromUtf8(hazard.code) + QStringLiteral("] ")))
        << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(hazard.named(*this))) << m_err.toStdString();
    EXPECT_TRUE(m_out.isEmpty()) << m_out.toStdString();
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_EQ(sql("select count(*), max(version_id) from version_log"), history);
    EXPECT_TRUE(m_server->transcript().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral("started-by"))));
    expectNothingOutsideChanged();
}

const RootHazard kRootHazards[] = {
    {"a user-owned program", false,
     [](HostileLocal& t) {
         auto& test = static_cast<RootRefusesBeforeAnythingRuns&>(t);
         ASSERT_EQ(::chown(QFile::encodeName(test.program()).constData(), kUser, kUserGroup), 0);
     },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).program() +
                QStringLiteral(" (owned by user 65534)");
     },
     "E-ROOT"},
    {"a program folder every user can write, the sticky bit notwithstanding", false,
     [](HostileLocal& t) { setBits(static_cast<RootRefusesBeforeAnythingRuns&>(t).programFolder(), 01777); },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).programFolder() +
                QStringLiteral(" (writable by every user)");
     },
     "E-ROOT"},
    {"a program folder the user may write through an ACL", false,
     [](HostileLocal& t) {
         setAcl({QStringLiteral("-m"), QStringLiteral("u:65534:rwx"),
                 static_cast<RootRefusesBeforeAnythingRuns&>(t).programFolder()});
     },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).programFolder() +
                QStringLiteral(" (writable by user 65534 through its ACL)");
     },
     "E-ROOT"},
    {"a folder above the program that the user owns", false,
     [](HostileLocal& t) {
         ASSERT_EQ(::chown(QFile::encodeName(static_cast<RootRefusesBeforeAnythingRuns&>(t).root()).constData(), kUser,
                           kUserGroup),
                   0);
     },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).root() + QStringLiteral(" (owned by user 65534)");
     },
     "E-ROOT"},
    {"Davazire.inf the user may write through an ACL", true,
     [](HostileLocal& t) {
         setAcl({QStringLiteral("-m"), QStringLiteral("u:65534:rw"),
                 static_cast<RootRefusesBeforeAnythingRuns&>(t).installationFile("Davazire.inf")});
     },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).installationFile("Davazire.inf") +
                QStringLiteral(" (writable by user 65534 through its ACL)");
     },
     "E-ROOT"},
    {"autoupdate.ini a group may write through an ACL", true,
     [](HostileLocal& t) {
         setAcl({QStringLiteral("-m"), QStringLiteral("g:65534:rw"),
                 static_cast<RootRefusesBeforeAnythingRuns&>(t).installationFile("autoupdate.ini")});
     },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).installationFile("autoupdate.ini") +
                QStringLiteral(" (writable by group 65534 through its ACL)");
     },
     "E-ROOT"},
    {"a folder of the installation whose default ACL lets the user write what is made in it", true,
     [](HostileLocal& t) {
         setAcl({QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65534:rwx"),
                 static_cast<RootRefusesBeforeAnythingRuns&>(t).installationFile("data")});
     },
     [](const HostileLocal& t) -> QString {
         return static_cast<const RootRefusesBeforeAnythingRuns&>(t).installationFile("data") +
                QStringLiteral(" (its default ACL lets user 65534 write what is made in it)");
     },
     "E-ROOT"},
    {"Sys_name naming the settings file in root's installation", true,
     [](HostileLocal& t) { static_cast<RootRefusesBeforeAnythingRuns&>(t).setSysName("Davazire.inf"); },
     [](const HostileLocal&) -> QString { return QStringLiteral("Sys_name=Davazire.inf in "); }, "E-SETTING"},
    {"Sys_name naming autoupdate.ini in the user's installation", false,
     [](HostileLocal& t) {
         auto& test = static_cast<RootRefusesBeforeAnythingRuns&>(t);
         test.setSysName("AUTOUPDATE.INI");
         giveTreeTo(test.installationFile(""), kUser, kUserGroup);
     },
     [](const HostileLocal&) -> QString { return QStringLiteral("Sys_name=AUTOUPDATE.INI in "); }, "E-SETTING"},
    {"Sys_name naming the log", true,
     [](HostileLocal& t) { static_cast<RootRefusesBeforeAnythingRuns&>(t).setSysName(".\\autoupdate.log"); },
     [](const HostileLocal&) -> QString { return QStringLiteral("Sys_name=.\\autoupdate.log in "); }, "E-SETTING"},
    {"Sys_name naming the state of the installation", true,
     [](HostileLocal& t) { static_cast<RootRefusesBeforeAnythingRuns&>(t).setSysName(".autoupdate-release"); },
     [](const HostileLocal&) -> QString { return QStringLiteral("Sys_name=.autoupdate-release in "); }, "E-SETTING"},
    {"Sys_name naming a file of the staging tree", true,
     [](HostileLocal& t) { static_cast<RootRefusesBeforeAnythingRuns&>(t).setSysName("update/prog.exe"); },
     [](const HostileLocal&) -> QString { return QStringLiteral("Sys_name=update/prog.exe in "); }, "E-SETTING"},
    {"Sys_name naming a second name of the updater", true,
     [](HostileLocal& t) {
         auto& test = static_cast<RootRefusesBeforeAnythingRuns&>(t);
         test.setSysName("run-me");
         ASSERT_EQ(::link(QFile::encodeName(test.program()).constData(),
                          QFile::encodeName(test.installationFile("run-me")).constData()),
                   0);
     },
     [](const HostileLocal&) -> QString { return QStringLiteral("Sys_name=run-me in "); }, "E-SETTING"},
};

INSTANTIATE_TEST_SUITE_P(Hazards, RootRefusesBeforeAnythingRuns, ::testing::ValuesIn(kRootHazards),
                         [](const ::testing::TestParamInfo<RootHazard>& hazard) {
                             std::string name;
                             for (const char c : std::string(hazard.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

// The layout the issue met: the program copied into the product's folder, which its user owns. Root
// refuses to run a program that user could have replaced, and says how to run the job instead.
TEST_F(HostileLocal, RootRefusesTheProgramInTheUsersInstallation)
{
    const QString copy = appFile(QStringLiteral("autoupdate"));
    ASSERT_TRUE(QFile::copy(m_program, copy));
    setBits(copy, 0755);
    giveTreeTo(m_appDir, kUser, kUserGroup);
    const auto before = installationSnapshot(m_appDir);

    EXPECT_EQ(runProgramAsRoot(copy, {QStringLiteral("--update")}), 1);

    EXPECT_TRUE(m_err.contains(copy + QStringLiteral(" (owned by user 65534)"))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("runuser -u <user> -- autoupdate --dir "))) << m_err.toStdString();
    EXPECT_TRUE(m_err.contains(QStringLiteral("User=<user>"))) << m_err.toStdString();
    EXPECT_EQ(installationSnapshot(m_appDir), before);
    EXPECT_TRUE(m_server->transcript().isEmpty());
    expectNothingOutsideChanged();
}

// Under root's umask of 000 the updater still creates nothing that others may write, and the product
// is started with the mask the updater was given.
TEST_F(HostileLocal, WhatTheUpdaterCreatesIsNeverWritableByOthersAndTheProductKeepsItsUmask)
{
    giveTreeTo(m_appDir, 0, 0);
    writeFile(appFile(QStringLiteral("product")), "#!/bin/sh\numask > \"$(dirname \"$0\")/started-with-umask\"\n");
    setBits(appFile(QStringLiteral("product")), 0755);
    QProcess program;
    program.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("umask 000; exec \"$0\" \"$@\""), m_program,
                   QStringLiteral("--dir"), m_appDir, QStringLiteral("--update")});
    ASSERT_TRUE(program.waitForFinished(300'000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

    const QString umask = appFile(QStringLiteral("started-with-umask"));
    for (int i = 0; i < 600 && readFile(umask).isEmpty(); ++i) {
        ::usleep(50'000);
    }
    EXPECT_EQ(readFile(umask).trimmed(), "0000");
    QDirIterator it(m_appDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    int checked = 0;
    while (it.hasNext()) {
        const QString entry = it.next();
        if (entry == umask) {
            continue; // the product's own, made with the mask it was given
        }
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(entry).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0U) << entry.toStdString();
        ++checked;
    }
    EXPECT_GT(checked, 8);
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), "new program");
}

} // namespace
} // namespace au::test
