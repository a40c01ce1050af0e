// The install prepared before the database migrates: every obstacle at a target is found while the
// installation is still untouched, and whatever is refused, undone or killed leaves it exactly as it
// was, with the staging tree kept for the next run.
#include "harness/test_paths.h"
#include "install/install_transaction.h"
#include "install/prepared_install.h"
#include "tree_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <string>

namespace au {
namespace {

using test::ownersAndContents;
using test::readFile;
using test::writeFile;

// Sets or clears attribute flags (chattr) on path; false where the file system or the user may not.
bool setAttributeFlags(const QString& path, int flags, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int current = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    if (done) {
        current = on ? (current | flags) : (current & ~flags);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    }
    ::close(fd);
    return done;
}

// An installation of release 1 with the staging tree of release 2 inside it, as the download leaves them.
class PreparedInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_appDir = m_dir.path() + QStringLiteral("/app/");
        writeFile(app("prog.exe"), "program 1");
        writeFile(app("lib/core.dll"), "core 1");
        writeFile(app("davazire.inf"), "[qmdatacont]\r\nclient_version=1\r\n");
        writeFile(staged("prog.exe"), "program 2");
        writeFile(staged("lib/core.dll"), "core 2");
        writeFile(staged("reports/daily.txt"), "report 2");
        writeFile(m_dir.path() + QStringLiteral("/decoy/core.dll"), "not ours");
    }

    void TearDown() override
    {
        // Attributes left behind would keep the temporary folder from going.
        for (const QString& path : m_flagged) {
            static_cast<void>(setAttributeFlags(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false));
        }
    }

    [[nodiscard]] QString app(const char* name) const { return m_appDir + QLatin1String(name); }
    [[nodiscard]] QString staged(const char* name) const
    {
        return m_appDir + QStringLiteral("Update/") + QLatin1String(name);
    }
    [[nodiscard]] QByteArray root() const { return QFile::encodeName(m_appDir.chopped(1)); }

    [[nodiscard]] std::unique_ptr<PreparedInstall> prepare() const
    {
        return std::make_unique<PreparedInstall>(root(), m_appDir + QStringLiteral("Update\\"), m_appDir);
    }

    bool flag(const QString& path, int flags)
    {
        if (!setAttributeFlags(path, flags, true)) {
            return false;
        }
        m_flagged.append(path);
        return true;
    }

    QTemporaryDir m_dir;
    QString m_appDir;
    QStringList m_flagged;
};

TEST_F(PreparedInstallTest, PlacesEverythingBesideItsTargetsAndMovesItInByRenames)
{
    const auto prepared = prepare();
    ASSERT_TRUE(prepared->ready()) << prepared->report().problems().size();

    // Nothing the product reads has changed yet; each file waits beside its target in the same folder.
    EXPECT_EQ(readFile(app("prog.exe")), "program 1");
    EXPECT_EQ(readFile(app("lib/core.dll")), "core 1");
    EXPECT_FALSE(QFileInfo::exists(app("reports/daily.txt")));
    ASSERT_EQ(prepared->placed().size(), 3U);
    for (const PlacedFile& file : prepared->placed()) {
        const QString placed = QFile::decodeName(file.placed);
        EXPECT_EQ(QFileInfo(placed).path(), QFileInfo(QFile::decodeName(file.target)).path());
        EXPECT_TRUE(QFileInfo(placed).fileName().startsWith(QLatin1String(".au-install-")));
        EXPECT_EQ(readFile(m_appDir + placed), readFile(staged("") + QFile::decodeName(file.target)));
    }
    // A second name costs no room: the placed file is the staged one.
    EXPECT_EQ(test::inodeOf(m_appDir + QFile::decodeName(prepared->placed().front().placed)),
              test::inodeOf(staged("prog.exe")));

    ASSERT_TRUE(prepared->moveIn());
    prepared->transaction()->commit();
    prepared->transaction()->finish();
    EXPECT_EQ(readFile(app("prog.exe")), "program 2");
    EXPECT_EQ(readFile(app("lib/core.dll")), "core 2");
    EXPECT_EQ(readFile(app("reports/daily.txt")), "report 2");
    EXPECT_EQ(prepared->report().installed().size(), 3);
    const QStringList left = test::filesBelow(m_appDir);
    EXPECT_FALSE(left.join(u' ').contains(QLatin1String(".au-install-"))) << left.join(u' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(app(".autoupdate-install")));
}

TEST_F(PreparedInstallTest, AbandonedLeavesTheInstallationAndTheStagingTreeAsTheyWere)
{
    const auto before = ownersAndContents(m_appDir);
    const auto prepared = prepare();
    ASSERT_TRUE(prepared->ready());
    EXPECT_TRUE(prepared->abandon());
    EXPECT_EQ(ownersAndContents(m_appDir), before);
}

// A kill between the prepare and the commit (the migration runs then): the next start's recovery takes
// every placed file and every new folder away, those in the installation folder itself included.
TEST_F(PreparedInstallTest, AKillAfterThePrepareIsUndoneByTheNextStart)
{
    const auto before = ownersAndContents(m_appDir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const PreparedInstall prepared(root(), m_appDir + QStringLiteral("Update\\"), m_appDir);
        ::_exit(prepared.ready() ? 0 : 1); // as a kill leaves it: no commit, no undo
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NE(ownersAndContents(m_appDir), before);

    EXPECT_EQ(recoverInterruptedInstall(m_appDir).action, InstallRecovery::Action::Undone);
    EXPECT_EQ(ownersAndContents(m_appDir), before);
}

// What stands in the way of one target, made before the prepare; nothing in the way is found late.
struct ObstacleCase {
    const char* name;
    const char* path;                                               // what the reason must name, below the installation
    std::function<bool(PreparedInstallTest&, const QString&)> make; // false: not possible on this machine
};

void PrintTo(const ObstacleCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class Obstacle : public PreparedInstallTest, public ::testing::WithParamInterface<ObstacleCase> {
public:
    bool flagged(const QString& path, int flags) { return flag(path, flags); }
};

TEST_P(Obstacle, StopsThePrepareNamingThePathAndChangesNothing)
{
    const ObstacleCase& c = GetParam();
    if (!c.make(*this, m_appDir)) {
        GTEST_SKIP() << "the obstacle cannot be made here (" << std::strerror(errno) << "); it needs root and ext4";
    }
    const auto before = ownersAndContents(m_appDir);
    const auto decoy = ownersAndContents(m_dir.path() + QStringLiteral("/decoy"));

    const auto prepared = prepare();

    EXPECT_FALSE(prepared->ready());
    ASSERT_FALSE(prepared->report().problems().isEmpty());
    const InstallReport::Problem& problem = prepared->report().problems().front();
    EXPECT_TRUE(problem.path.contains(QLatin1String(c.path)) ||
                problem.reason.english().contains(QLatin1String(c.path)))
        << problem.path.toStdString() << ": " << problem.reason.english().toStdString();
    // Not a file moved, placed or left over; the staging tree keeps every file for the next run.
    EXPECT_EQ(ownersAndContents(m_appDir), before);
    EXPECT_EQ(ownersAndContents(m_dir.path() + QStringLiteral("/decoy")), decoy);
    EXPECT_EQ(readFile(staged("prog.exe")), "program 2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Obstacle,
    ::testing::Values(ObstacleCase{"FolderWhereAFileGoes", "lib/core.dll",
                                   [](PreparedInstallTest&, const QString& appDir) {
                                       QFile::remove(appDir + QStringLiteral("lib/core.dll"));
                                       return QDir().mkpath(appDir + QStringLiteral("lib/core.dll/inside"));
                                   }},
                      ObstacleCase{"ReadOnlyFile", "prog.exe",
                                   [](PreparedInstallTest&, const QString& appDir) {
                                       test::setPermissionBits(appDir + QStringLiteral("prog.exe"), 0444);
                                       return true;
                                   }},
                      ObstacleCase{"ImmutableFile", "lib/core.dll",
                                   [](PreparedInstallTest& test, const QString& appDir) {
                                       return static_cast<Obstacle&>(test).flagged(
                                           appDir + QStringLiteral("lib/core.dll"), FS_IMMUTABLE_FL);
                                   }},
                      ObstacleCase{"AppendOnlyFolder", "lib",
                                   [](PreparedInstallTest& test, const QString& appDir) {
                                       return static_cast<Obstacle&>(test).flagged(appDir + QStringLiteral("lib"),
                                                                                   FS_APPEND_FL);
                                   }},
                      ObstacleCase{"LinkInPlaceOfAFolder", "reports",
                                   [](PreparedInstallTest&, const QString& appDir) {
                                       test::makeSymlink(appDir + QStringLiteral("../decoy"),
                                                         appDir + QStringLiteral("reports"));
                                       return true;
                                   }}),
    [](const ::testing::TestParamInfo<ObstacleCase>& tested) { return std::string(tested.param.name); });

// A disk with no room for the copies: the staging tree lies on a disk of its own, so each file must be
// copied beside its target, and the installation's small disk cannot take them.
TEST_F(PreparedInstallTest, AFullDiskStopsThePrepareNamingItAndChangesNothing)
{
    const QString installation = m_dir.path() + QStringLiteral("/small");
    QDir().mkpath(installation);
    if (::mount("tmpfs", QFile::encodeName(installation).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=256k,mode=0755") != 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << "); it needs root";
    }
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(installation).constData(), MNT_DETACH); });
    m_appDir = installation + QLatin1Char('/');
    writeFile(app("prog.exe"), "program 1");
    QDir().mkpath(app("Update"));
    const QString staging = app("Update");
    ASSERT_EQ(
        ::mount("tmpfs", QFile::encodeName(staging).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755"), 0)
        << std::strerror(errno);
    const auto unmountStaging = qScopeGuard([&] { ::umount2(QFile::encodeName(staging).constData(), MNT_DETACH); });
    writeFile(staged("prog.exe"), QByteArray(1 << 20, 'p'));
    const auto before = ownersAndContents(m_appDir);

    const auto prepared = prepare();

    EXPECT_FALSE(prepared->ready());
    ASSERT_FALSE(prepared->report().problems().isEmpty());
    EXPECT_EQ(prepared->report().problems().front().reason.english(), QStringLiteral("No space left on device"));
    EXPECT_TRUE(prepared->report().problems().front().path.endsWith(QLatin1String("prog.exe")));
    EXPECT_EQ(ownersAndContents(m_appDir), before);
}

} // namespace
} // namespace au
