#pragma once

// An installation at release 1 whose Davazire.inf names a web server or a folder, a product folder with
// release 2 to serve, and what shows that a refusal changed nothing.
#include "harness/test_paths.h"
#include "harness/tls_ftp_servers.h"
#include "harness/web_servers.h"
#include "settings/ini_file.h"
#include "update_fixture.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

namespace au::test {

// Bytes that differ at every position, so that a block fetched twice or skipped shows.
inline QByteArray bigContent(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 word = static_cast<quint64>(i) * 0x9E3779B97F4A7C15ULL;
        std::memcpy(bytes.data() + i, &word, std::min<qint64>(8, size - i));
    }
    return bytes;
}

class WebSource : public UpdateTest {
protected:
    WebSource() { m_deployment.ftpTls.caFile = TestCertificates::shared().caFile; }

    // Release 2 of a product at 1: two program files and a script, in the database of this test.
    void publishReleaseTwo(const ProductFolder& product, const QByteArray& big = "program version 2")
    {
        product.version(2, 5);
        product.file("bin/prog.exe", big);
        product.file("bin/product.exe", "#!/bin/sh\necho product 2\n");
        product.file("scripts/00000005.sql", "insert into notes values (5, 'five');\n");
        product.manifest("2.ini",
                         {{"bin/prog.exe", "BIN"}, {"bin/product.exe", "bin"}, {"scripts/00000005.sql", "SCRIPTS"}});
        product.sign(releaseKey());
    }

    // Davazire.inf with its update written as address, on a database at data version 4.
    void useDatabaseWithUpdate(const QByteArray& address)
    {
        useDatabase(1, 4, "product.exe");
        sql("create table notes (id int primary key, text varchar(50))");
        const QString path = appFile(QStringLiteral("Davazire.inf"));
        QByteArray text = readFile(path);
        text.replace("update=127.0.0.1\r\n", QByteArray("update=" + address + "\r\n"));
        writeFile(path, text);
    }

    bool checkAndDownload()
    {
        updater().FormCreate();
        if (updater().lastCheckOutcome() != Updater::CheckOutcome::UpdatesAvailable) {
            return false;
        }
        return updater().download();
    }

    void expectReleaseTwoInstalled(const QByteArray& program = "program version 2")
    {
        expectReleaseTwoFiles(program);
        EXPECT_EQ(m_started, QStringList{m_appDir + QStringLiteral("product.exe")});
    }

    // Release 2 in the installation and the database, however it was started (the command line's
    // --no-launch starts nothing).
    void expectReleaseTwoFiles(const QByteArray& program = "program version 2")
    {
        EXPECT_TRUE(readFile(appFile(QStringLiteral("prog.exe"))) == program);
        EXPECT_EQ(readFile(appFile(QStringLiteral("product.exe"))), "#!/bin/sh\necho product 2\n");
        const IniFile davazire(appFile(QStringLiteral("Davazire.inf")));
        EXPECT_EQ(davazire.readInteger("qmdatacont", "client_version", -1), 2);
        EXPECT_EQ(davazire.readInteger("qmdatacont", "database_version", -1), 5);
        EXPECT_EQ(sql("select id, text from notes"), "5\tfive");
        EXPECT_EQ(sql("select version_id from version_log order by lsh"), "4\n5");
    }

    // autoupdate.ini as a site writes it for the command line: the release key and settings (lines
    // ending in "\r\n").
    void writeSiteSettings(const QByteArray& settings)
    {
        writeFile(appFile(QStringLiteral("autoupdate.ini")),
                  "[deployment]\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\nrecheck_wait=0\r\n" +
                      settings);
    }

    // Davazire.inf's update, from one address to another, as a site moves to another server.
    void moveUpdate(const QByteArray& from, const QByteArray& to)
    {
        const QString path = appFile(QStringLiteral("Davazire.inf"));
        QByteArray text = readFile(path);
        text.replace(QByteArray("update=" + from + "\r\n"), QByteArray("update=" + to + "\r\n"));
        writeFile(path, text);
    }

    // The installation, the database and a decoy outside both, as a refusal must leave them.
    [[nodiscard]] std::map<QString, QByteArray> picture()
    {
        QDir().mkpath(appFile(QStringLiteral("Update/nowlog")));
        std::map<QString, QByteArray> entries = installationSnapshot(m_appDir);
        entries.erase(QStringLiteral("autoupdate.log"));
        entries[QStringLiteral("<database>")] =
            sql("select version_id from version_log order by lsh") + '|' + sql("select count(*) from notes");
        entries[QStringLiteral("<decoy>")] = readFile(m_decoy);
        return entries;
    }

    // The GET requests nginx answered for path: "<protocol> <status> <bytes> <range>".
    [[nodiscard]] QList<QByteArray> gets(const WebServer& server, const QByteArray& path) const
    {
        QList<QByteArray> found;
        for (const QByteArray& line : server.requests()) {
            if (line.startsWith(QByteArray("GET " + path + ' '))) {
                found.append(line.mid(5 + path.size()));
            }
        }
        return found;
    }

    // The lines of a server's log that name path.
    [[nodiscard]] static QList<QByteArray> naming(const QList<QByteArray>& lines, const QByteArray& path)
    {
        QList<QByteArray> found;
        std::copy_if(lines.cbegin(), lines.cend(), std::back_inserter(found),
                     [&path](const QByteArray& line) { return line.contains(path); });
        return found;
    }

    QString m_decoy = m_root.path() + QStringLiteral("/decoy.exe");
};

} // namespace au::test
