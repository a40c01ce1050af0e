// The publisher's tool uploading to a folder (a web server's document root, a folder a sync tool mirrors,
// a USB stick) as a vendor runs it: the folder ends up holding what an upload to a real FTP server leaves
// there, in the same order of renames, an upload killed half-way is finished by the next run, and a folder
// it cannot write safely (a link that leads out, a read-only stick, another product's folder) is refused
// with the folder and what lies outside it unchanged.
#include "harness/ftp_server.h"
#include "harness/test_paths.h"
#include "verify/process_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace au::test {
namespace {

constexpr QByteArrayView kProduct = "qmxt/yaodian";

// Every file below folder by its relative path with its content, hidden ones too; links are not followed.
std::map<QString, QByteArray> contentsOf(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = readFile(path);
    }
    return files;
}

// Everything below folder as it stands: files with their mode and content, folders, and links with
// where they point, never followed.
std::map<QString, QByteArray> snapshotOf(const QString& folder)
{
    std::map<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = QDir(folder).relativeFilePath(path);
        if (info.isSymLink()) {
            entries[name] = "link to " + info.symLinkTarget().toUtf8();
        } else if (info.isDir()) {
            entries[name] = "folder";
        } else {
            entries[name] = QByteArray::number(static_cast<int>(info.permissions()), 16) + ' ' + readFile(path);
        }
    }
    return entries;
}

unsigned modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777U;
}

bool isTemporaryName(const QString& path)
{
    return QFileInfo(path).fileName().startsWith(QLatin1Char('.')) && path.endsWith(QLatin1String(".au-upload"));
}

// Where a name goes in the order of the renames, as a site reads the release.
int rankOf(const QByteArray& path)
{
    static const std::map<QByteArray, int> ranks = {
        {"RELEASE", 2}, {"PROGRAMS", 2}, {"SHA256SUMS", 3}, {"SHA256SUMS.minisig", 4}, {"version.ini", 5}};
    if (const auto found = ranks.find(path); found != ranks.end()) {
        return found->second;
    }
    return (path.startsWith("log/") && path.endsWith(".ini")) || path == "bin/updatelog.txt" ? 1 : 0;
}

class FolderUpload : public ::testing::Test {
protected:
    FolderUpload()
        : m_local(m_root.filePath(QStringLiteral("local/product")))
        , m_webRoot(m_root.filePath(QStringLiteral("www")))
        , m_served(m_webRoot + QLatin1Char('/') + QLatin1String(kProduct))
    {
        QDir().mkpath(m_webRoot);
        const ProcessResult keys =
            tool({QStringLiteral("keygen"), QStringLiteral("-p"), key("pub"), QStringLiteral("-s"), key("key")});
        EXPECT_EQ(keys.exitCode, 0) << keys.err.toStdString();
    }

    [[nodiscard]] QString key(const char* suffix) const
    {
        return m_root.filePath(QStringLiteral("release.") + QLatin1String(suffix));
    }

    static ProcessResult tool(const QStringList& arguments)
    {
        return runProgram(QStringLiteral(AU_PUBLISH_TOOL), arguments);
    }

    // Release `version` of `count` program files, those below changedBelow carrying the version; a table
    // in data/, the notes, and with a helper script that is a program.
    void release(int version, int count, int changedBelow, const QString& to = {},
                 const QString& product = QString::fromLatin1(kProduct))
    {
        const QString from = m_root.filePath(QStringLiteral("release%1").arg(version));
        for (int i = 0; i < count; ++i) {
            const int made = i < changedBelow ? version : 2;
            writeFile(from + QStringLiteral("/prog%1.dll").arg(i, 3, 10, QLatin1Char('0')),
                      "program file " + QByteArray::number(i) + " of release " + QByteArray::number(made) +
                          QByteArray(2000, static_cast<char>('a' + i % 26)) + '\n');
        }
        writeFile(from + QStringLiteral("/data/table.dat"), "table of release " + QByteArray::number(version));
        writeFile(from + QStringLiteral("/helper.sh"), "#!/bin/sh\necho " + QByteArray::number(version) + "\n");
        QFile::setPermissions(from + QStringLiteral("/helper.sh"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther);
        const QString notes = m_root.filePath(QStringLiteral("notes%1.txt").arg(version));
        writeFile(notes, "notes of release " + QByteArray::number(version) + "\r\n");
        const ProcessResult made =
            tool({QStringLiteral("release"), QStringLiteral("--from"), from, QStringLiteral("--to"),
                  to.isEmpty() ? m_local : to, QStringLiteral("--version"), QString::number(version),
                  QStringLiteral("--data-version"), QStringLiteral("1"), QStringLiteral("--notes"), notes,
                  QStringLiteral("--key"), key("key"), QStringLiteral("--product"),
                  QLatin1Char('/') + product + QLatin1Char('/')});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }

    [[nodiscard]] QStringList uploadArguments(const QStringList& extra = {}, const QString& to = {}) const
    {
        return QStringList{QStringLiteral("upload")} + extra +
               QStringList{QStringLiteral("--public-key"), key("pub"), m_local,
                           to.isEmpty() ? QStringLiteral("file://") + m_served : to};
    }

    [[nodiscard]] ProcessResult upload(const QStringList& extra = {}, const QString& to = {}) const
    {
        return tool(uploadArguments(extra, to));
    }

    QTemporaryDir m_root;
    QString m_local;   // the publisher's product folder
    QString m_webRoot; // the web server's document root
    QString m_served;  // the product folder below it
};

// One settings file with an FTP server and a folder: a vendor publishes to both with one command, and the
// folder holds byte for byte what the FTP upload left on the server, for a first release and for the
// next one over it (which removes what only the first release held, and with --delete a stray file).
TEST_F(FolderUpload, TheFolderHoldsWhatAnUploadToAnFtpServerLeaves)
{
    QDir().mkpath(m_root.filePath(QStringLiteral("ftp/qmxt/yaodian")));
    FtpServer::Options options;
    options.writable = true;
    const FtpServer server(m_root.filePath(QStringLiteral("ftp")), options);
    writeFile(m_root.filePath(QStringLiteral("password")), options.password + '\n');
    const QString settings = m_root.filePath(QStringLiteral("autoupdate-publish.ini"));
    writeFile(settings, "[product]\nfolder=local/product\nkey=release.key\npublic_key=release.pub\n"
                        "[server primary]\naddress=ftp://" +
                            options.user + "@127.0.0.1:" + QByteArray::number(server.port()) +
                            "/qmxt/yaodian\npassword_file=password\n"
                            "[server stick]\naddress=file://" +
                            m_served.toUtf8() + "\n");
    const QString ftpServed = m_root.filePath(QStringLiteral("ftp/qmxt/yaodian"));

    // The first release: the folder below the document root is made, as the FTP upload makes its folder.
    release(2, 12, 12);
    ASSERT_FALSE(QFile::exists(m_served));
    const ProcessResult first = tool({QStringLiteral("upload"), QStringLiteral("--settings"), settings});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString() << first.out.toStdString();
    EXPECT_EQ(contentsOf(m_served), contentsOf(m_local));
    EXPECT_EQ(contentsOf(m_served), contentsOf(ftpServed));
    // A web server must read every file; the program keeps its execute bit, as in the product folder.
    EXPECT_EQ(modeOf(m_served + QStringLiteral("/bin/helper.sh")), 0755U);
    EXPECT_EQ(modeOf(m_served + QStringLiteral("/version.ini")), 0644U);

    // The next release drops a file and changes half the others; a file no release put there stays on
    // both unless --delete.
    release(3, 11, 6);
    ASSERT_EQ(tool({QStringLiteral("retract"), QStringLiteral("--settings"), settings, QStringLiteral("--file"),
                    QStringLiteral("bin/prog011.dll")})
                  .exitCode,
              0);
    for (const QString& folder : {m_served, ftpServed}) {
        writeFile(folder + QStringLiteral("/bin/stale.dll"), "left from long ago");
    }
    const auto before = snapshotOf(m_served);
    const ProcessResult check =
        tool({QStringLiteral("upload"), QStringLiteral("--check"), QStringLiteral("--settings"), settings});
    EXPECT_EQ(check.exitCode, 100) << check.err.toStdString();
    EXPECT_EQ(check.out.count("send\tversion.ini"), 2) << check.out.toStdString();
    EXPECT_EQ(check.out.count("remove\tbin/prog011.dll"), 2) << check.out.toStdString();
    EXPECT_EQ(check.out.count("keep\tbin/stale.dll"), 2) << check.out.toStdString();
    EXPECT_EQ(snapshotOf(m_served), before);

    const ProcessResult second =
        tool({QStringLiteral("upload"), QStringLiteral("--delete"), QStringLiteral("--settings"), settings});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString() << second.out.toStdString();
    EXPECT_EQ(second.out.count("removed\tbin/stale.dll"), 2) << second.out.toStdString();
    EXPECT_FALSE(second.out.contains("sent\tbin/prog010.dll")) << second.out.toStdString(); // unchanged since 2
    EXPECT_EQ(contentsOf(m_served), contentsOf(m_local));
    EXPECT_EQ(contentsOf(m_served), contentsOf(ftpServed));

    const ProcessResult again =
        tool({QStringLiteral("upload"), QStringLiteral("--check"), QStringLiteral("--settings"), settings});
    EXPECT_EQ(again.exitCode, 0) << again.out.toStdString() << again.err.toStdString();
    EXPECT_EQ(again.out.count("expires\t20"), 2) << again.out.toStdString();
}

// The order in which the folder changed, as the kernel reported it: every file written under its hidden
// name before the first rename, the renames in the order a site reads, what goes removed after them.
TEST_F(FolderUpload, TheFolderChangesInTheOrderOfAnFtpUpload)
{
    release(2, 6, 6);
    ASSERT_EQ(upload().exitCode, 0);
    writeFile(m_served + QStringLiteral("/bin/stale.dll"), "left from long ago");
    release(3, 6, 3);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    std::map<int, QByteArray> folders;
    for (const char* folder : {"", "bin", "data", "log"}) {
        const QByteArray path = QFile::encodeName(m_served) + (*folder ? "/" : "") + folder;
        const int id = ::inotify_add_watch(watch, path.constData(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
        ASSERT_GE(id, 0) << path.constData();
        folders[id] = *folder ? QByteArray(folder) + '/' : QByteArray();
    }
    const ProcessResult second = upload({QStringLiteral("--delete")});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString() << second.out.toStdString();

    QList<QByteArray> written;
    QList<QByteArray> renamed;
    QList<QByteArray> removed;
    QList<char> order; // w, r, d
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const QByteArray path = folders[event->wd] + QByteArray(event->name);
            if ((event->mask & IN_CLOSE_WRITE) != 0) {
                written.append(path);
                order.append('w');
            } else if ((event->mask & IN_MOVED_TO) != 0) {
                renamed.append(path);
                order.append('r');
            } else if ((event->mask & IN_DELETE) != 0) {
                removed.append(path);
                order.append('d');
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    const std::string shown = QByteArray(order.data(), order.size()).toStdString();

    ASSERT_FALSE(renamed.isEmpty());
    EXPECT_EQ(written.size(), renamed.size()) << shown;
    for (const QByteArray& path : written) {
        EXPECT_TRUE(isTemporaryName(QString::fromUtf8(path))) << path.toStdString();
    }
    // Written, renamed, removed: each step all done before the next begins.
    const QByteArray steps(order.data(), order.size());
    EXPECT_EQ(steps,
              QByteArray(written.size(), 'w') + QByteArray(renamed.size(), 'r') + QByteArray(removed.size(), 'd'));
    for (const char* expected : {"bin/prog000.dll", "data/table.dat", "bin/updatelog.txt", "log/3.ini", "RELEASE",
                                 "SHA256SUMS", "SHA256SUMS.minisig", "version.ini"}) {
        EXPECT_TRUE(renamed.contains(expected)) << expected;
    }
    EXPECT_FALSE(renamed.contains("bin/prog005.dll")); // unchanged since release 2
    for (qsizetype i = 1; i < renamed.size(); ++i) {
        EXPECT_LE(rankOf(renamed[i - 1]), rankOf(renamed[i]))
            << renamed[i - 1].toStdString() << " before " << renamed[i].toStdString();
    }
    EXPECT_EQ(renamed.value(renamed.indexOf("SHA256SUMS") + 1), "SHA256SUMS.minisig");
    EXPECT_EQ(renamed.last(), "version.ini");
    EXPECT_EQ(removed, QList<QByteArray>{"bin/stale.dll"});
    EXPECT_EQ(contentsOf(m_served), contentsOf(m_local));
}

struct KillCase {
    const char* name;
    QByteArray marker; // the tool is killed once it printed this many times
    int count;
};

// Killed while it writes the files (the folder still shows the old release, its hidden files aside) and
// while it renames them: the check lists what is left to do and changes nothing, and the next run
// finishes the release and leaves no hidden file.
TEST_F(FolderUpload, AnUploadKilledHalfWayIsFinishedByTheNextRun)
{
    release(2, 300, 300);
    ASSERT_EQ(upload().exitCode, 0);
    int version = 2;
    for (const KillCase& kill : {KillCase{"writes", "sent\t", 40}, KillCase{"renames", "placed\t", 60}}) {
        SCOPED_TRACE(kill.name);
        const auto oldRelease = contentsOf(m_served);
        release(++version, 300, 150);
        QProcess killed;
        // A pipe of one page: once the test stops reading, the tool stops a few lines after the marker, so
        // the kill always meets it in the middle, however fast the disk.
        killed.setChildProcessModifier([] { static_cast<void>(::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096)); });
        killed.start(QStringLiteral(AU_PUBLISH_TOOL), uploadArguments());
        ASSERT_TRUE(killed.waitForStarted());
        QByteArray printed;
        while (printed.count(kill.marker) < kill.count && killed.state() == QProcess::Running) {
            killed.waitForReadyRead(1000);
            printed += killed.readAllStandardOutput();
        }
        ::usleep(200 * 1000);
        killed.kill();
        killed.waitForFinished();
        printed += killed.readAllStandardOutput();
        ASSERT_FALSE(printed.contains("Published:")) << "the upload ended before it was killed";

        const auto broken = snapshotOf(m_served);
        const bool hidden =
            std::any_of(broken.begin(), broken.end(), [](const auto& entry) { return isTemporaryName(entry.first); });
        if (kill.marker == "sent\t") {
            EXPECT_TRUE(hidden);
            auto visible = contentsOf(m_served);
            std::erase_if(visible, [](const auto& entry) { return isTemporaryName(entry.first); });
            EXPECT_EQ(visible, oldRelease);
        } else {
            EXPECT_TRUE(printed.contains("placed\tbin/prog000.dll")) << printed.toStdString();
            EXPECT_FALSE(printed.contains("placed\tversion.ini")) << printed.toStdString();
        }
        const ProcessResult check = upload({QStringLiteral("--check")});
        EXPECT_EQ(check.exitCode, 100) << check.err.toStdString();
        EXPECT_TRUE(check.out.contains("send\tversion.ini")) << check.out.toStdString();
        EXPECT_EQ(snapshotOf(m_served), broken);

        const ProcessResult rerun = upload();
        ASSERT_EQ(rerun.exitCode, 0) << rerun.err.toStdString() << rerun.out.toStdString();
        EXPECT_FALSE(QByteArray(printed + rerun.out).contains("sent\tbin/prog299.dll"));
        EXPECT_EQ(contentsOf(m_served), contentsOf(m_local));
        EXPECT_TRUE(upload().out.contains("nothing was sent"));
    }
}

struct HostileCase {
    const char* name;
    // Changes the served folder (or what is around it) before the upload; the root of the test is given.
    void (*plant)(const QString& served, const QString& decoy);
    const char* reason;
    bool mirror = false; // uploads with --mirror, past the check of the folder's path
};

class FolderRefused : public FolderUpload, public ::testing::WithParamInterface<HostileCase> {};

// What a local user or a mistake put into the destination: the upload refuses it with the reason before
// it writes anything, and neither the folder nor the decoy outside it changes.
TEST_P(FolderRefused, BeforeAnythingChanges)
{
    const HostileCase& c = GetParam();
    release(2, 4, 4);
    ASSERT_EQ(upload().exitCode, 0);
    release(3, 4, 2);
    const QString decoy = m_root.filePath(QStringLiteral("decoy"));
    QDir().mkpath(decoy + QStringLiteral("/bin"));
    writeFile(decoy + QStringLiteral("/bin/prog000.dll"), "outside the folder");
    writeFile(decoy + QStringLiteral("/file"), "outside the folder");
    c.plant(m_served, decoy);
    const auto served = snapshotOf(m_webRoot);
    const auto outside = snapshotOf(decoy);

    const ProcessResult refused = upload(c.mirror ? QStringList{QStringLiteral("--mirror")} : QStringList{});
    EXPECT_EQ(refused.exitCode, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains(c.reason)) << refused.err.toStdString();
    EXPECT_EQ(snapshotOf(m_webRoot), served);
    EXPECT_EQ(snapshotOf(decoy), outside);
}

void plantLink(const QString& target, const QString& at)
{
    QFile::remove(at);
    QDir(at).removeRecursively();
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderRefused,
    ::testing::Values(HostileCase{"AFolderLinkedOut",
                                  [](const QString& served, const QString& decoy) {
                                      plantLink(decoy + QStringLiteral("/bin"), served + QStringLiteral("/bin"));
                                  },
                                  "is a symbolic link or a special file where the release puts bin;"},
                      HostileCase{"TheListLinkedOut",
                                  [](const QString& served, const QString& decoy) {
                                      plantLink(decoy + QStringLiteral("/file"),
                                                served + QStringLiteral("/SHA256SUMS"));
                                  },
                                  "is a symbolic link or a special file where the release puts SHA256SUMS"},
                      HostileCase{"ATemporaryNameLinkedOut",
                                  [](const QString& served, const QString& decoy) {
                                      plantLink(decoy + QStringLiteral("/file"),
                                                served + QStringLiteral("/bin/.prog000.dll.au-upload"));
                                  },
                                  "where the release puts bin/.prog000.dll.au-upload"},
                      HostileCase{"TheProductFolderLinkedOut",
                                  [](const QString& served, const QString& decoy) {
                                      ASSERT_TRUE(QDir(served).removeRecursively());
                                      plantLink(decoy, served);
                                  },
                                  "is not a folder (a link or a file stands there)"},
                      HostileCase{"AnotherProductsFolder",
                                  [](const QString& served, const QString&) {
                                      // The folder of another product that a mirror's upload was pointed at by mistake.
                                      QFile signature(served + QStringLiteral("/SHA256SUMS.minisig"));
                                      ASSERT_TRUE(signature.open(QIODevice::ReadOnly));
                                      QByteArray text = signature.readAll();
                                      signature.close();
                                      writeFile(served + QStringLiteral("/SHA256SUMS.minisig"),
                                                text.replace(QByteArrayView("product=qmxt/yaodian"),
                                                             QByteArrayView("product=qmxt/other")));
                                  },
                                  "holds a release of the product qmxt/other, not of qmxt/yaodian", true}),
    [](const ::testing::TestParamInfo<HostileCase>& tested) { return std::string(tested.param.name); });

// A folder whose path is not the product's below a root: sites setting productdir would not find it.
// With --mirror it is a mirror's own folder.
TEST_F(FolderUpload, AFolderOfAnotherPathIsRefusedUnlessAMirrors)
{
    release(2, 2, 2);
    const QString other = m_webRoot + QStringLiteral("/qmxt/other");
    const ProcessResult refused = upload({}, other);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("does not end in /qmxt/yaodian")) << refused.err.toStdString();
    EXPECT_FALSE(QFile::exists(other));
    EXPECT_FALSE(QFile::exists(m_webRoot + QStringLiteral("/qmxt")));

    // A stick that is not mounted: its mount point is missing, and nothing is made in its place.
    const QString unmounted = m_root.filePath(QStringLiteral("media/usb/qmxt/yaodian"));
    const ProcessResult missing = upload({}, unmounted);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("does not exist")) << missing.err.toStdString();
    EXPECT_FALSE(QFile::exists(m_root.filePath(QStringLiteral("media"))));

    QDir().mkpath(m_webRoot + QStringLiteral("/qmxt"));
    const ProcessResult mirrored = upload({QStringLiteral("--mirror")}, other);
    ASSERT_EQ(mirrored.exitCode, 0) << mirrored.err.toStdString();
    EXPECT_EQ(contentsOf(other), contentsOf(m_local));
}

// A USB stick with its write protection on: refused with the system's reason, the stick unchanged; once
// writable again, the same command publishes.
TEST_F(FolderUpload, AReadOnlyStickIsRefusedAndKeepsItsRelease)
{
    const QString stick = m_root.filePath(QStringLiteral("stick"));
    QDir().mkpath(stick);
    const QByteArray mountPoint = QFile::encodeName(stick);
    if (::mount("stick", mountPoint.constData(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    }
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const QString onStick = stick + QLatin1Char('/') + QLatin1String(kProduct);
    release(2, 4, 4);
    ASSERT_EQ(upload({}, onStick).exitCode, 0);
    release(3, 4, 2);
    ASSERT_EQ(::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const auto before = snapshotOf(stick);

    const ProcessResult refused = upload({}, onStick);
    EXPECT_EQ(refused.exitCode, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("Read-only file system")) << refused.err.toStdString();
    EXPECT_EQ(snapshotOf(stick), before);

    ASSERT_EQ(::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
    const ProcessResult published = upload({}, onStick);
    ASSERT_EQ(published.exitCode, 0) << published.err.toStdString();
    EXPECT_EQ(contentsOf(onStick), contentsOf(m_local));
}

} // namespace
} // namespace au::test
