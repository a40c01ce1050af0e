// The order in which an upload makes a release visible, read from what the server received: every file
// goes up under a hidden name, and only then are the names renamed into place, the release's files and
// patches first, then the manifests and the notes, RELEASE, SHA256SUMS with its signature straight
// after it, and version.ini last; files the release no longer holds go after that. A site reads
// version.ini, the list and its signature before anything they name, so no rename in another order can
// show it a release whose parts it cannot yet fetch.
#include "harness/ftp_server.h"
#include "harness/test_paths.h"
#include "verify/process_runner.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace au::test {
namespace {

// Where a name goes in the order of the renames.
int rankOf(const QByteArray& path)
{
    if (path == "version.ini") {
        return 5;
    }
    if (path == "SHA256SUMS.minisig") {
        return 4;
    }
    if (path == "SHA256SUMS") {
        return 3;
    }
    if (path == "RELEASE") {
        return 2;
    }
    if ((path.startsWith("log/") && path.endsWith(".ini")) || path == "bin/updatelog.txt") {
        return 1;
    }
    return 0;
}

// The hidden name a file goes up under, in its own folder.
QByteArray hiddenNameOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return path.first(slash + 1) + '.' + path.sliced(slash + 1) + ".au-upload";
}

class UploadOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(m_root.filePath(QStringLiteral("server/product")));
        const ProcessResult keys =
            tool({QStringLiteral("keygen"), QStringLiteral("-p"), key("pub"), QStringLiteral("-s"), key("key")});
        ASSERT_EQ(keys.exitCode, 0) << keys.err.toStdString();
        FtpServer::Options options;
        options.writable = true;
        m_server = std::make_unique<FtpServer>(m_root.filePath(QStringLiteral("server")), options);
        writeFile(m_root.filePath(QStringLiteral("password")), m_server->options().password + '\n');
    }

    [[nodiscard]] QString key(const char* suffix) const
    {
        return m_root.filePath(QStringLiteral("release.") + QLatin1String(suffix));
    }

    static ProcessResult tool(const QStringList& arguments)
    {
        return runProgram(QStringLiteral(AU_PUBLISH_TOOL), arguments);
    }

    // Release `version`: program files that carry the version below changedBelow, a table, the notes.
    void release(int version, int changedBelow)
    {
        const QString from = m_root.filePath(QStringLiteral("release%1").arg(version));
        for (int i = 0; i < 6; ++i) {
            const int made = i < changedBelow ? version : 2;
            writeFile(from + QStringLiteral("/prog%1.dll").arg(i), "program file " + QByteArray::number(i) +
                                                                       " of release " + QByteArray::number(made) +
                                                                       QByteArray(4000, static_cast<char>('a' + i)));
        }
        writeFile(from + QStringLiteral("/data/table.dat"), "table of release " + QByteArray::number(version));
        const QString notes = m_root.filePath(QStringLiteral("notes%1.txt").arg(version));
        writeFile(notes, "notes of release " + QByteArray::number(version) + "\r\n");
        const ProcessResult made =
            tool({QStringLiteral("release"), QStringLiteral("--from"), from, QStringLiteral("--to"), local(),
                  QStringLiteral("--version"), QString::number(version), QStringLiteral("--data-version"),
                  QStringLiteral("1"), QStringLiteral("--notes"), notes, QStringLiteral("--key"), key("key"),
                  QStringLiteral("--product"), QStringLiteral("product")});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }

    [[nodiscard]] QString local() const { return m_root.filePath(QStringLiteral("local/product")); }

    ProcessResult upload(const QStringList& extra = {}) const
    {
        return tool(QStringList{QStringLiteral("upload")} + extra +
                    QStringList{QStringLiteral("--password-file"), m_root.filePath(QStringLiteral("password")),
                                QStringLiteral("--tls"), QStringLiteral("off"), QStringLiteral("--public-key"),
                                key("pub"), local(),
                                QStringLiteral("ftp://%1@127.0.0.1:%2/product")
                                    .arg(QString::fromLatin1(m_server->options().user))
                                    .arg(m_server->port())});
    }

    QTemporaryDir m_root;
    std::unique_ptr<FtpServer> m_server;
};

TEST_F(UploadOrder, TheServerSeesEveryFileUpBeforeTheRenamesAndTheRenamesInTheReadersOrder)
{
    release(2, 6);
    ProcessResult first = upload();
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString() << first.out.toStdString();
    // A file no release put there, which --delete removes.
    writeFile(m_root.filePath(QStringLiteral("server/product/bin/stale.dll")), "left from long ago");
    release(3, 3);
    m_server->clearTranscript();

    const ProcessResult second = upload({QStringLiteral("--delete")});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString() << second.out.toStdString();

    QList<QByteArray> stored;  // hidden names, as sent
    QList<QByteArray> renamed; // the names made visible, in order
    QList<QByteArray> removed;
    qsizetype lastStore = -1;
    qsizetype firstRename = -1;
    qsizetype lastRename = -1;
    qsizetype firstRemoval = -1;
    const QList<QByteArray> transcript = m_server->transcript();
    const QByteArray folder = "/product/";
    for (qsizetype i = 0; i < transcript.size(); ++i) {
        const QByteArray& line = transcript[i];
        const QByteArray argument = line.mid(line.indexOf(' ') + 1);
        const QByteArray path = argument.mid(folder.size());
        if (line.startsWith("STOR ")) {
            stored.append(path);
            lastStore = i;
        } else if (line.startsWith("RNFR ")) {
            ASSERT_LT(i + 1, transcript.size());
            ASSERT_TRUE(transcript[i + 1].startsWith("RNTO ")) << transcript[i + 1].toStdString();
            const QByteArray to = transcript[i + 1].mid(5 + folder.size());
            EXPECT_EQ(path, hiddenNameOf(to));
            renamed.append(to);
            firstRename = firstRename < 0 ? i : firstRename;
            lastRename = i + 1;
        } else if (line.startsWith("DELE ")) {
            removed.append(path);
            firstRemoval = firstRemoval < 0 ? i : firstRemoval;
        }
    }
    const std::string shown = transcript.join('\n').toStdString();

    // The release changed half its program files: they, their patches and the release's own files went
    // up, each under its hidden name, all before the first rename.
    ASSERT_FALSE(renamed.isEmpty()) << shown;
    EXPECT_EQ(stored.size(), renamed.size()) << shown;
    for (const QByteArray& path : renamed) {
        EXPECT_TRUE(stored.contains(hiddenNameOf(path))) << path.toStdString();
    }
    EXPECT_LT(lastStore, firstRename) << shown;
    for (const char* expected : {"bin/prog0.dll", "data/table.dat", "bin/updatelog.txt", "log/3.ini", "RELEASE",
                                 "SHA256SUMS", "SHA256SUMS.minisig", "version.ini"}) {
        EXPECT_TRUE(renamed.contains(expected)) << expected << "\n" << shown;
    }
    EXPECT_FALSE(renamed.contains("bin/prog5.dll")) << shown; // unchanged since release 2
    EXPECT_TRUE(std::any_of(renamed.cbegin(), renamed.cend(), [](const QByteArray& path) {
        return path.startsWith("bin/prog0.dll.from-") && path.endsWith(".zst");
    })) << shown;

    // The renames in the order a site reads: never a name of a later rank before one of an earlier.
    for (qsizetype i = 1; i < renamed.size(); ++i) {
        EXPECT_LE(rankOf(renamed[i - 1]), rankOf(renamed[i]))
            << renamed[i - 1].toStdString() << " before " << renamed[i].toStdString() << "\n"
            << shown;
    }
    const qsizetype list = renamed.indexOf("SHA256SUMS");
    ASSERT_GE(list, 0);
    EXPECT_EQ(renamed.value(list + 1), "SHA256SUMS.minisig") << shown;
    EXPECT_EQ(renamed.last(), "version.ini") << shown;
    // What the release no longer holds goes only once the new release is in place.
    EXPECT_EQ(removed, QList<QByteArray>{"bin/stale.dll"}) << shown;
    EXPECT_GT(firstRemoval, lastRename) << shown;
}

} // namespace
} // namespace au::test
