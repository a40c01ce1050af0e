// A disk that fills up in the middle of an update, on a small tmpfs: the update fails with a reason that
// names the full disk, and the installation, its settings, its staging folder and the database are left
// as the failure's place allows, never half of one release and half of another.
#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/form/ui_texts.h"
#include "update_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace au::test {
namespace {

constexpr const char* kFullDisk = "No space left on device";

// A tmpfs of a given size mounted over a folder for the life of the object.
class SmallDisk {
public:
    SmallDisk(const QString& folder, QByteArrayView size)
        : m_folder(QFile::encodeName(folder))
    {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + size.toByteArray() + ",mode=0755";
        if (::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0) {
            m_mounted = true;
        } else {
            m_problem = std::strerror(errno);
        }
    }
    ~SmallDisk()
    {
        if (m_mounted) {
            // Detached, so that a file some part of the test still holds open cannot keep it.
            ::umount2(m_folder.constData(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool mounted() const { return m_mounted; }
    [[nodiscard]] const std::string& problem() const { return m_problem; }

    // Gives the disk more room, keeping what it holds.
    bool grow(QByteArrayView size)
    {
        const QByteArray options = "size=" + size.toByteArray();
        return ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       options.constData()) == 0;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
    std::string m_problem;
};

// Bytes that do not compress, so that no layer can make them smaller than they are.
QByteArray filler(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2463534242U + static_cast<quint32>(seed);
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// An update script that takes room: one change that must not happen twice, and a long comment.
QByteArray bigScript(int version, int size)
{
    QByteArray text = "insert into runs (script) values (" + QByteArray::number(version) + ");\n";
    while (text.size() < size) {
        text += "-- " + filler(40, version + text.size()).toHex() + "\n";
    }
    return text;
}

// Where the small disk lies, and so where the update runs out of room.
enum class FullAt {
    Download, // the installation and its staging folder share the small disk: the files do not fit there
    Install,  // the staging folder is a disk of its own with room; the installation cannot take the copies
};

struct FullDiskCase {
    const char* name;
    FullAt fullAt;
};

class FullDisk : public UpdateTest, public ::testing::WithParamInterface<FullDiskCase> {
protected:
    void useDatabase()
    {
        UpdateTest::useDatabase(1, 4, "prog.exe");
        sql("create table runs (n int auto_increment primary key, script int)");
    }

    // What the database holds that an update may change.
    QByteArray databaseState()
    {
        return sql("select script, count(*) from runs group by script order by script") + "|" +
               sql("select version_id, HEX(sql_text) from version_log order by lsh");
    }
};

TEST_P(FullDisk, TheUpdateFailsNamingTheFullDiskAndLeavesNoMixOfReleases)
{
    const FullDiskCase& c = GetParam();
    // The installation's disk: 2 MiB, of which the old release and the check take about 0.6.
    SmallDisk installationDisk(m_appDir, "2m");
    if (!installationDisk.mounted()) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << installationDisk.problem()
                     << "); mounting one needs root";
    }
    std::unique_ptr<SmallDisk> stagingDisk;
    if (c.fullAt == FullAt::Install) {
        stagingDisk = std::make_unique<SmallDisk>(appFile(QStringLiteral("Update")), "32m");
        ASSERT_TRUE(stagingDisk->mounted()) << stagingDisk->problem();
    }
    useDatabase();
    writeFile(appFile(QStringLiteral("prog.exe")), filler(600 << 10, 1));
    writeFile(appFile(QStringLiteral("data/table.dat")), "old table");

    // Release 2: each file larger than the room left, so that none of them fits beside the old release
    // while it is being fetched, and all of them together do not fit when installed.
    const QByteArray program = filler(1600 << 10, 2);
    const QByteArray table = filler(1600 << 10, 3);
    m_product.version(2, 6);
    m_product.file("bin/prog.exe", program);
    m_product.file("data/table.dat", table);
    m_product.file("scripts/00000005.sql", bigScript(5, 1600 << 10));
    m_product.file("scripts/00000006.sql", bigScript(6, 1600 << 10));
    m_product.manifest("2.ini", {{"bin/prog.exe", "BIN"},
                                 {"data/table.dat", "data"},
                                 {"scripts/00000005.sql", "SCRIPTS"},
                                 {"scripts/00000006.sql", "SCRIPTS"}});
    m_product.sign(releaseKey());
    startServer();

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    const auto before = installationSnapshot(m_appDir);
    const QByteArray databaseBefore = databaseState();

    EXPECT_FALSE(updater().download());

    // The failure names the full disk: in the rows when the files did not fit, in the install otherwise.
    QStringList reasons;
    for (const DownloadRow& row : updater().form().downloadRows()) {
        reasons.append(row.reason);
    }
    for (const InstallReport::Problem& problem : installStep().report().problems()) {
        reasons.append(problem.reason.english());
    }
    const QString allReasons = reasons.join(QLatin1Char('|'));
    EXPECT_TRUE(allReasons.contains(QLatin1String(kFullDisk))) << allReasons.toStdString();

    // Nothing of release 2 reached the installation, and no version claims it: the snapshot leaves out
    // only the staged files. An install is whole or nothing, so not even the copy of the release's
    // manifest that the check staged may be left behind by the undo.
    const auto outsideStaging = [](std::map<QString, QByteArray> entries) {
        std::erase_if(entries, [](const auto& entry) {
            return entry.first.startsWith(QStringLiteral("Update/")) && entry.second != "<folder>";
        });
        return entries;
    };
    EXPECT_EQ(outsideStaging(installationSnapshot(m_appDir)), outsideStaging(before));
    EXPECT_FALSE(QFileInfo::exists(appFile(QStringLiteral(".autoupdate-install"))));
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1), 1);

    if (c.fullAt == FullAt::Download) {
        EXPECT_EQ(rowStatuses(), QStringList(4, texts::rowFailed()));
        // A row that did not fit says so as a local disk's failure; the others, as files not had.
        for (const QString& reason : reasons) {
            EXPECT_TRUE(reason.startsWith(
                QLatin1String(reason.contains(QLatin1String(kFullDisk)) ? "[E-DISK] " : "[E-FTP-FETCH] ")))
                << reason.toStdString();
        }
        // No script was fetched whole, so none ran, and no history row was written.
        EXPECT_EQ(databaseState(), databaseBefore);
        return;
    }
    // The disk filled while the install was prepared, before any script ran: nothing was migrated, and
    // the rows and the box say so and why. The verified files stay staged on their own disk.
    EXPECT_EQ(rowStatuses(), (QStringList{texts::rowNotInstalled(), texts::rowNotInstalled(), texts::rowFailed(),
                                          texts::rowFailed()}));
    EXPECT_EQ(databaseState(), databaseBefore);
    ASSERT_EQ(m_prompts.messages.size(), 1);
    EXPECT_TRUE(m_prompts.messages.first().contains(QLatin1String(kFullDisk)))
        << m_prompts.messages.first().toStdString();
    EXPECT_TRUE(m_started.isEmpty());
    EXPECT_EQ(readFile(appFile(QStringLiteral("Update/prog.exe"))), program);

    // With room on the disk, the next run fetches nothing again, runs each script once and installs the
    // whole release.
    ASSERT_TRUE(installationDisk.grow("32m"));
    m_updater.reset();
    m_installStep.reset();
    m_prompts.messages.clear();
    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    m_server->clearTranscript();
    EXPECT_TRUE(updater().download());
    for (const QByteArray& line : m_server->transcript()) {
        EXPECT_FALSE(line.startsWith("RETR /product/bin/") || line.startsWith("RETR /product/data/") ||
                     line.startsWith("RETR /product/scripts/"))
            << line.toStdString();
    }
    EXPECT_EQ(readFile(appFile(QStringLiteral("prog.exe"))), program);
    EXPECT_EQ(readFile(appFile(QStringLiteral("data/table.dat"))), table);
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "client_version", -1), 2);
    EXPECT_EQ(IniFile(appFile(QStringLiteral("Davazire.inf"))).readInteger("qmdatacont", "database_version", -1), 6);
    EXPECT_EQ(sql("select script, count(*) from runs group by script order by script"), "5\t1\n6\t1");
    EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5\n6");
    EXPECT_EQ(m_started, QStringList{appFile(QStringLiteral("prog.exe"))});
}

INSTANTIATE_TEST_SUITE_P(Places, FullDisk,
                         ::testing::Values(FullDiskCase{"FilesDoNotFitDuringTheDownload", FullAt::Download},
                                           FullDiskCase{"InstallationFillsWhileTheInstallIsPrepared", FullAt::Install}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
} // namespace au::test
