#include "common/error.h"
#include "harness/queued_prompts.h"
#include "harness/test_paths.h"
#include "install/copy_folder_tree.h"
#include "install/install_step.h"
#include "install/install_transaction.h"
#include "settings/ini_file.h"
#include "tree_helpers.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <grp.h>
#include <iostream>

namespace au {
namespace {

using test::readFile;
using test::writeFile;

constexpr uid_t kNobody = 65534;
constexpr uid_t kProductUser = 4242;
constexpr gid_t kProductGroup = 4243;

// Every file and folder of an installation with its content, the staging tree left out: two snapshots
// are equal only when the installations are.
using Snapshot = QMap<QString, QByteArray>;

Snapshot snapshotOf(const QString& appDir)
{
    Snapshot snapshot;
    QDirIterator it(appDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(appDir).relativeFilePath(it.filePath());
        if (relative == QStringLiteral("Update") || relative.startsWith(QStringLiteral("Update/"))) {
            continue;
        }
        snapshot.insert(relative, it.fileInfo().isDir() ? QByteArray("<folder>") : readFile(it.filePath()));
    }
    return snapshot;
}

std::string describe(const Snapshot& snapshot)
{
    std::string text;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        text += it.key().toStdString() + " (" + std::to_string(it.value().size()) + " bytes)\n";
    }
    return text;
}

// An installation of the old release with the new one staged: replaced files, new files, new
// folders, a staged folder that holds no file, the settings file and the offered versions.
struct Release {
    int smallFiles = 0;
    int largeFiles = 0;
};

void prepareInstallation(const QString& appDir, const Release& extra = {})
{
    QDir().mkpath(appDir + QStringLiteral("Update/nowlog"));
    writeFile(appDir + QStringLiteral("davazire.inf"),
              "[qmdatacont]\nclient_version=3\ndatabase_version=4\n[System_usestring]\nSys_name=product\n");
    writeFile(appDir + QStringLiteral("Version.ini"), "[qmdatacont]\nclient_version=7\ndatabase_version=9\n");
    writeFile(appDir + QStringLiteral("product"), "old product");
    writeFile(appDir + QStringLiteral("lib/a.dll"), "old a");
    writeFile(appDir + QStringLiteral("lib/keep.dll"), "untouched");

    writeFile(appDir + QStringLiteral("Update/product"), "new product");
    writeFile(appDir + QStringLiteral("Update/lib/a.dll"), "new a");
    writeFile(appDir + QStringLiteral("Update/lib/b.dll"), "new b");
    writeFile(appDir + QStringLiteral("Update/plugins/deep/p.so"), "new plugin");
    writeFile(appDir + QStringLiteral("Update/nowlog/7.ini"), "manifest");
    QDir().mkpath(appDir + QStringLiteral("Update/empty/inner"));
    for (int i = 0; i < extra.smallFiles; ++i) {
        const QString name = QStringLiteral("many/f%1/file%2.dat").arg(i % 20).arg(i);
        writeFile(appDir + name, QByteArray(2000 + i % 7 * 1000, 'o'));
        writeFile(appDir + QStringLiteral("Update/") + name, QByteArray(3000 + i % 5 * 1000, 'n'));
    }
    for (int i = 0; i < extra.largeFiles; ++i) {
        const QString name = QStringLiteral("large%1.bin").arg(i);
        writeFile(appDir + name, QByteArray(2 << 20, 'O'));
        writeFile(appDir + QStringLiteral("Update/") + name, QByteArray((2 << 20) + 100, 'N'));
    }
}

class InstallTransactionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_appDir = m_dir.path() + QStringLiteral("/app/");
        m_newDir = m_dir.path() + QStringLiteral("/new/");
    }

    // The two wholes an installation may be: before the update, and after a complete one.
    void prepare(const Release& extra = {})
    {
        prepareInstallation(m_appDir, extra);
        m_old = snapshotOf(m_appDir);
        prepareInstallation(m_newDir, extra);
        InstallStep step(m_newDir.chopped(1), hooks());
        ASSERT_TRUE(step.InstallUpdate());
        m_new = snapshotOf(m_newDir);
        m_started.clear();
    }

    InstallStep::Hooks hooks()
    {
        InstallStep::Hooks result;
        result.prompts = &m_prompts;
        result.requestQuit = [] {};
        // What was started is the content of the program at that moment.
        result.startProgram = [this](const QString& program) {
            m_started.append(readFile(program));
            return true;
        };
        return result;
    }

    void expectOld() const
    {
        const Snapshot now = snapshotOf(m_appDir);
        EXPECT_EQ(now, m_old) << "now:\n" << describe(now) << "old:\n" << describe(m_old);
    }
    void expectNew() const
    {
        const Snapshot now = snapshotOf(m_appDir);
        EXPECT_EQ(now, m_new) << "now:\n" << describe(now) << "new:\n" << describe(m_new);
    }

    [[nodiscard]] QByteArray root() const { return QFile::encodeName(m_appDir.chopped(1)); }
    [[nodiscard]] QString app(const QString& name) const { return m_appDir + name; }

    QTemporaryDir m_dir;
    QString m_appDir;
    QString m_newDir;
    Snapshot m_old;
    Snapshot m_new;
    test::QueuedPrompts m_prompts;
    QList<QByteArray> m_started;
};

TEST_F(InstallTransactionTest, AWholeUpdateLeavesOnlyTheNewReleaseAndFoldersThatHoldFiles)
{
    prepare();
    EXPECT_TRUE(m_new.contains(QStringLiteral("plugins/deep/p.so")));
    EXPECT_FALSE(m_new.contains(QStringLiteral("empty")));
    EXPECT_FALSE(m_new.contains(QStringLiteral(".autoupdate-install")));
    EXPECT_EQ(IniFile(m_newDir + QStringLiteral("davazire.inf")).readInteger("qmdatacont", "client_version", 0), 7);
    for (const QString& name : m_new.keys()) {
        EXPECT_FALSE(QFileInfo(name).fileName().startsWith(QStringLiteral(".au-"))) << name.toStdString();
    }
    EXPECT_EQ(recoverInterruptedInstall(m_newDir).action, InstallRecovery::Action::Nothing);
}

// Any file that fails undoes the whole update: the product started is the old one, on an installation
// that is wholly the old release, and no version is recorded.
TEST_F(InstallTransactionTest, AFileThatFailsUndoesEveryOtherOne)
{
    const struct {
        const char* what;
        std::function<void(const QString& appDir)> block;
    } cases[] = {
        {"read-only file",
         [](const QString& appDir) {
             test::setPermissionBits(appDir + QStringLiteral("lib/keep.dll"), 0444);
             writeFile(appDir + QStringLiteral("Update/lib/keep.dll"), "new keep");
         }},
        {"folder in the way",
         [](const QString& appDir) { writeFile(appDir + QStringLiteral("plugins/deep/p.so/inside"), "old"); }},
        {"file where a folder must go",
         [](const QString& appDir) {
             writeFile(appDir + QStringLiteral("zz"), "a file");
             writeFile(appDir + QStringLiteral("Update/zz/z.txt"), "new z");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(m_appDir).removeRecursively();
        prepareInstallation(m_appDir);
        c.block(m_appDir);
        m_old = snapshotOf(m_appDir);
        m_started.clear();
        m_prompts.messages.clear();

        InstallStep step(m_appDir.chopped(1), hooks());
        EXPECT_FALSE(step.InstallUpdate());

        EXPECT_TRUE(step.rolledBack());
        EXPECT_FALSE(step.report().complete());
        expectOld();
        EXPECT_EQ(m_started, QList<QByteArray>{"old product"});
        EXPECT_EQ(m_prompts.messages.size(), 1);
        EXPECT_TRUE(test::filesBelow(app(QStringLiteral("Update"))).isEmpty());
    }
}

TEST_F(InstallTransactionTest, SettingsThatCannotTakeTheVersionsUndoTheUpdateAndKeepTheStagingTree)
{
    prepare();
    test::setPermissionBits(app(QStringLiteral("davazire.inf")), 0444);
    m_old = snapshotOf(m_appDir);
    const QStringList staged = test::filesBelow(app(QStringLiteral("Update")));

    InstallStep step(m_appDir.chopped(1), hooks());
    EXPECT_THROW(step.InstallUpdate(), FileWriteFailure);

    EXPECT_TRUE(step.rolledBack());
    expectOld();
    EXPECT_EQ(test::filesBelow(app(QStringLiteral("Update"))), staged);
    EXPECT_EQ(readFile(app(QStringLiteral("Update/product"))), "new product");
    EXPECT_EQ(m_started, QList<QByteArray>{"old product"});
}

// The process ends without any clean-up at a chosen point of the install, as a kill would end it; the
// next start then finds the journal and settles the installation on one whole release.
TEST_F(InstallTransactionTest, TheNextStartUndoesAnUncommittedInstallAndFinishesACommittedOne)
{
    enum class Stop { BeforeAnyFile, AfterTheFiles, AfterTheVersions, AfterTheCommit };
    const struct {
        const char* what;
        Stop stop;
        InstallRecovery::Action action;
    } cases[] = {
        {"before any file", Stop::BeforeAnyFile, InstallRecovery::Action::Undone},
        {"after the files", Stop::AfterTheFiles, InstallRecovery::Action::Undone},
        {"after the versions", Stop::AfterTheVersions, InstallRecovery::Action::Undone},
        {"after the commit", Stop::AfterTheCommit, InstallRecovery::Action::Finished},
    };
    prepare();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(m_appDir).removeRecursively();
        prepareInstallation(m_appDir);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            InstallTransaction transaction(root());
            if (c.stop != Stop::BeforeAnyFile) {
                InstallReport report;
                CopyFolderTree(m_appDir + QStringLiteral("Update"), m_appDir, &report, &transaction);
            }
            if (c.stop == Stop::AfterTheVersions || c.stop == Stop::AfterTheCommit) {
                transaction.keep(QFile::encodeName(app(QStringLiteral("davazire.inf"))));
                IniFile(app(QStringLiteral("davazire.inf"))).writeInteger("qmdatacont", "client_version", 7);
                IniFile(app(QStringLiteral("davazire.inf"))).writeInteger("qmdatacont", "database_version", 9);
            }
            if (c.stop == Stop::AfterTheCommit) {
                transaction.commit();
            }
            ::_exit(0); // no destructor runs: the transaction stays as a kill would leave it
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(QFileInfo::exists(app(QStringLiteral(".autoupdate-install/journal"))));

        const InstallRecovery recovery = recoverInterruptedInstall(m_appDir);
        EXPECT_EQ(recovery.action, c.action) << recovery.problems.join(u'\n').toStdString();
        if (c.action == InstallRecovery::Action::Finished) {
            expectNew();
        } else {
            expectOld();
        }
        EXPECT_EQ(recoverInterruptedInstall(m_appDir).action, InstallRecovery::Action::Nothing);
    }
}

TEST_F(InstallTransactionTest, AJournalThatIsNotOursIsLeftAloneAndStopsTheNextInstall)
{
    prepare();
    writeFile(app(QStringLiteral(".autoupdate-install/journal")), "something else\nreplace x y z\n");
    const Snapshot before = snapshotOf(m_appDir);
    const InstallRecovery recovery = recoverInterruptedInstall(m_appDir);
    EXPECT_EQ(recovery.action, InstallRecovery::Action::Failed);
    EXPECT_FALSE(recovery.problems.isEmpty());
    EXPECT_EQ(snapshotOf(m_appDir), before);
    EXPECT_THROW(InstallTransaction transaction(root()), FileWriteFailure);
}

// A kill while the settings file was being rewritten leaves its temporary file beside it; the next start
// removes exactly that, and nothing that merely looks like it.
TEST_F(InstallTransactionTest, TheNextStartRemovesWhatAKilledSettingsWriteLeft)
{
    prepare(Release{2, 1});
    writeFile(app(QStringLiteral("davazire.inf.au-1x9k2")), "half of the new settings");
    writeFile(app(QStringLiteral("lonely.ini.au-abc")), "no file of that name beside it");
    writeFile(app(QStringLiteral("product.au-NotOurs")), "upper-case letters: not ours");
    writeFile(app(QStringLiteral("lib/a.dll.au-abc")), "not at the top of the installation");

    const InstallRecovery recovery = recoverInterruptedInstall(m_appDir);

    EXPECT_EQ(recovery.action, InstallRecovery::Action::Nothing);
    EXPECT_FALSE(QFile::exists(app(QStringLiteral("davazire.inf.au-1x9k2"))));
    EXPECT_TRUE(QFile::exists(app(QStringLiteral("davazire.inf"))));
    for (const char* kept : {"lonely.ini.au-abc", "product.au-NotOurs", "lib/a.dll.au-abc"}) {
        EXPECT_TRUE(QFile::exists(app(QString::fromLatin1(kept)))) << kept;
    }
}

// SIGKILL at random moments of a large install; every time, the next start finds the installation
// wholly old or wholly new, and a product started from it is whole too. A kill at a random moment may
// fall before the install begins or after it ends, so the last rounds kill as soon as the journal holds
// its first change, and at least one round must have left the recovery something to undo or finish.
TEST_F(InstallTransactionTest, AKillAtAnyMomentLeavesAWholeReleaseAfterTheNextStart)
{
    const Release large{400, 4};
    prepare(large);
    constexpr int kRandomRounds = 6; // the first of them runs to its end
    constexpr int kRounds = kRandomRounds + 2;
    // The journal's header line is "autoupdate-install 1"; anything after it is a change announced.
    constexpr qint64 kHeaderSize = 21;
    qint64 fullRun = 0;
    int olds = 0;
    int news = 0;
    int interrupted = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        QDir(m_appDir).removeRecursively();
        prepareInstallation(m_appDir, large);
        ::sync();

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(AU_INSTALL_STEP_CHILD), {m_appDir});
        ASSERT_TRUE(child.waitForStarted(-1)) << child.errorString().toStdString();
        while (!child.canReadLine() && child.state() == QProcess::Running) {
            child.waitForReadyRead(-1);
        }
        ASSERT_EQ(child.readLine(), "start\n");
        QElapsedTimer timer;
        timer.start();
        if (round == 0) {
            // The first round runs to its end, to learn how long an install takes here.
            ASSERT_TRUE(child.waitForFinished(-1));
            fullRun = std::max<qint64>(timer.elapsed(), 1);
            EXPECT_EQ(child.exitCode(), 0);
        } else if (round < kRandomRounds) {
            QThread::msleep(static_cast<unsigned long>(QRandomGenerator::global()->bounded(fullRun + 1)));
            child.kill();
            ASSERT_TRUE(child.waitForFinished(-1));
        } else {
            const QString journal = app(QStringLiteral(".autoupdate-install/journal"));
            while (QFileInfo(journal).size() <= kHeaderSize && child.state() != QProcess::NotRunning) {
                child.waitForFinished(0); // notices a child that ended before its first change
                QThread::usleep(50);
            }
            child.kill();
            ASSERT_TRUE(child.waitForFinished(-1));
        }

        const InstallRecovery recovery = recoverInterruptedInstall(m_appDir);
        EXPECT_NE(recovery.action, InstallRecovery::Action::Failed) << recovery.problems.join(u'\n').toStdString();
        if (recovery.action == InstallRecovery::Action::Undone ||
            recovery.action == InstallRecovery::Action::Finished) {
            ++interrupted;
        }
        const Snapshot now = snapshotOf(m_appDir);
        if (now == m_old) {
            ++olds;
        } else if (now == m_new) {
            ++news;
        } else {
            ADD_FAILURE() << "neither release after recovery " << static_cast<int>(recovery.action) << ":\n"
                          << describe(now);
        }
    }
    EXPECT_GT(news, 0);
    // At least one kill fell in the middle of an install, or the rounds showed nothing about a kill.
    EXPECT_GT(interrupted, 0);
    std::cout << "wholly old " << olds << " times, wholly new " << news << " times, " << interrupted
              << " install(s) undone or finished by the recovery\n";
}

// Root-only cases: a file system that fills up, and the owners of files.
class InstallTransactionAsRoot : public InstallTransactionTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a file system and to give files away";
        }
        InstallTransactionTest::SetUp();
        ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    }
    void TearDown() override
    {
        if (!m_mount.isEmpty()) {
            ::umount2(QFile::encodeName(m_mount).constData(), MNT_DETACH);
        }
    }

    static void giveTo(const QString& path, uid_t uid, gid_t gid)
    {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
    }
    static struct stat statOf(const QString& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    }

    QString m_mount;
};

TEST_F(InstallTransactionAsRoot, AFullDiskLeavesTheOldReleaseWhole)
{
    m_mount = m_dir.path() + QStringLiteral("/small");
    QDir().mkpath(m_mount);
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", 0, "size=1m"), 0);
    m_appDir = m_mount + QStringLiteral("/app/");
    prepareInstallation(m_appDir);
    for (int i = 0; i < 5; ++i) {
        writeFile(app(QStringLiteral("Update/data/d%1.bin").arg(i)), QByteArray(150 * 1024, 'd'));
    }
    // Every staged file gets a second name, so it is copied rather than moved: the copies fill the
    // disk half-way through.
    for (const QString& name : test::filesBelow(app(QStringLiteral("Update")))) {
        const QByteArray staged = QFile::encodeName(app(QStringLiteral("Update/") + name));
        ASSERT_EQ(::link(staged.constData(), QByteArray(staged + ".second").constData()), 0);
    }
    m_old = snapshotOf(m_appDir);

    InstallStep step(m_appDir.chopped(1), hooks());
    EXPECT_FALSE(step.InstallUpdate());

    EXPECT_TRUE(step.rolledBack());
    bool noSpace = false;
    for (const InstallReport::Problem& problem : step.report().problems()) {
        noSpace = noSpace || problem.reason.english().contains(QStringLiteral("space"));
    }
    EXPECT_TRUE(noSpace);
    expectOld();
    EXPECT_EQ(m_started, QList<QByteArray>{"old product"});
}

TEST_F(InstallTransactionAsRoot, InstalledFilesAndFoldersKeepTheirOwners)
{
    prepareInstallation(m_appDir);
    giveTo(m_appDir, kNobody, kNobody);
    giveTo(app(QStringLiteral("lib")), kNobody, kNobody);
    giveTo(app(QStringLiteral("lib/a.dll")), kNobody, kNobody);
    giveTo(app(QStringLiteral("product")), kProductUser, kProductGroup);
    test::setPermissionBits(app(QStringLiteral("product")), 04750);
    giveTo(app(QStringLiteral("davazire.inf")), kProductUser, kProductGroup);
    test::setPermissionBits(app(QStringLiteral("davazire.inf")), 0640);

    InstallStep step(m_appDir.chopped(1), hooks());
    EXPECT_TRUE(step.InstallUpdate());

    const struct {
        const char* path;
        uid_t uid;
        gid_t gid;
        mode_t bits; // 0: not checked
    } expected[] = {
        {"product", kProductUser, kProductGroup, 04750},     // replaced: its owner and bits stay
        {"davazire.inf", kProductUser, kProductGroup, 0640}, // the versions written into it
        {"lib/a.dll", kNobody, kNobody, 0},                  // replaced a file of the installation's owner
        {"lib/b.dll", kNobody, kNobody, 0},                  // new: the installation's owner
        {"plugins", kNobody, kNobody, 0},                    // created folders too
        {"plugins/deep", kNobody, kNobody, 0},
        {"plugins/deep/p.so", kNobody, kNobody, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const struct stat st = statOf(app(QString::fromUtf8(e.path)));
        EXPECT_EQ(st.st_uid, e.uid);
        EXPECT_EQ(st.st_gid, e.gid);
        if (e.bits != 0) {
            EXPECT_EQ(st.st_mode & 07777, e.bits);
        }
    }
    EXPECT_EQ(readFile(app(QStringLiteral("product"))), "new product");
}

// Run by an unprivileged user, the install cannot give files to their owners, so no file may keep a
// set-user-ID or set-group-ID bit that would now run with that user's rights.
TEST_F(InstallTransactionAsRoot, AnUnprivilegedInstallDropsTheSetIdBitsItCannotKeep)
{
    prepareInstallation(m_appDir);
    writeFile(app(QStringLiteral("Update/tool")), "new tool");
    test::setPermissionBits(app(QStringLiteral("Update/tool")), 06755);
    test::setPermissionBits(app(QStringLiteral("product")), 06755);
    ASSERT_EQ(::chmod(QFile::encodeName(m_appDir).constData(), 0777), 0);
    giveTo(m_appDir, kProductUser, kProductGroup);
    for (const QString& name : {QStringLiteral("product"), QStringLiteral("davazire.inf")}) {
        giveTo(app(name), kProductUser, kProductGroup);
    }
    test::setPermissionBits(app(QStringLiteral("davazire.inf")), 06666);
    QDirIterator it(app(QStringLiteral("Update")), QDir::AllEntries | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    giveTo(app(QStringLiteral("Update")), kNobody, kNobody);
    while (it.hasNext()) {
        giveTo(it.next(), kNobody, kNobody);
    }
    for (const QString& folder : {QStringLiteral("lib")}) {
        giveTo(app(folder), kNobody, kNobody);
        giveTo(app(folder + QStringLiteral("/a.dll")), kNobody, kNobody);
        giveTo(app(folder + QStringLiteral("/keep.dll")), kNobody, kNobody);
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        InstallStep::Hooks quiet;
        test::QueuedPrompts prompts;
        quiet.prompts = &prompts;
        quiet.launch = false;
        InstallStep step(m_appDir.chopped(1), quiet);
        ::_exit(step.InstallUpdate() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const struct {
        const char* path;
        mode_t bits;
    } expected[] = {
        {"product", 0755},      // was the product user's, set-ID
        {"tool", 0755},         // new, with set-ID bits from the staging tree
        {"davazire.inf", 0666}, // rewritten with the versions
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const struct stat st = statOf(app(QString::fromUtf8(e.path)));
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, e.bits);
    }
    EXPECT_EQ(readFile(app(QStringLiteral("tool"))), "new tool");
    EXPECT_EQ(IniFile(app(QStringLiteral("davazire.inf"))).readInteger("qmdatacont", "client_version", 0), 7);
}

} // namespace
} // namespace au
