#include "update_fixture.h"

#include "db/descramble.h"
#include "harness/mariadb_server.h"
#include "harness/test_paths.h"
#include "settings/ini_file.h"
#include "update/cli/command_line.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>

namespace au::test {

std::map<QString, QByteArray> installationSnapshot(const QString& appDir)
{
    std::map<QString, QByteArray> entries;
    QDirIterator it(appDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QByteArray content = entry.isDir() ? QByteArray() : readFile(entry.filePath());
        entries[QDir(appDir).relativeFilePath(entry.filePath())] =
            entry.isDir() ? QByteArray("<folder>")
                          : QByteArray::number(content.size()) + " bytes, SHA-256 " +
                                QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().left(16);
    }
    return entries;
}

UpdateTest::UpdateTest()
    : m_appDir(m_root.path() + QStringLiteral("/app/"))
    , m_serverRoot(m_root.path() + QStringLiteral("/server"))
    , m_product(m_serverRoot + QStringLiteral("/product"))
{
    QDir().mkpath(m_appDir);
    m_deployment.ftpUser = "tester";
    m_deployment.ftpPassword = "secret";
    m_deployment.publicKey = releaseKey().publicKey().base64();
    m_deployment.scrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0xF0, 0x87, 0x4B, 0x2D};
    // A refused release is judged on one look here; the second look has tests of its own.
    m_deployment.recheckWait = std::chrono::seconds(0);
}

UpdateTest::~UpdateTest() = default;

const verify::minisign::SecretKey& UpdateTest::releaseKey()
{
    static const verify::minisign::SecretKey key = verify::minisign::SecretKey::generate();
    return key;
}

void UpdateTest::startServer(FtpServer::Options options)
{
    m_server = std::make_unique<FtpServer>(m_serverRoot, std::move(options));
    m_deployment.ftpPort = m_server->port();
}

void UpdateTest::writeDavazire(int clientVersion, const QByteArray& database, const QByteArray& extra)
{
    QByteArray text = "[qmdatacont]\r\nupdate=127.0.0.1\r\nproductdir=/product/\r\nclient_version=" +
                      QByteArray::number(clientVersion) + "\r\ndatapw=0\r\n";
    if (!database.isEmpty()) {
        text += database;
    } else {
        // A port where nothing listens: the database is unreachable at once.
        text += "server=127.0.0.1\r\nport=1\r\n";
    }
    text += extra;
    writeFile(appFile(QStringLiteral("Davazire.inf")), text);
}

QByteArray UpdateTest::useDatabase(int clientVersion, int dataVersion, const QByteArray& sysName)
{
    MariaDbServer& db = MariaDbServer::shared();
    m_database = db.createDatabase();
    writeDavazire(clientVersion,
                  "server=127.0.0.1\r\nport=" + QByteArray::number(db.port()) + "\r\ndatabase=" + m_database +
                      "\r\nuser=" + MariaDbServer::user() +
                      "\r\npw=" + ScrambleText(MariaDbServer::password(), m_deployment.scrambleKey) + "\r\n",
                  "[System_usestring]\r\nSys_name=" + sysName + "\r\n");
    if (dataVersion > 0) {
        db.admin("CREATE TABLE version_log (lsh int(11) NOT NULL AUTO_INCREMENT, version_id int(11) DEFAULT NULL,"
                 " update_time datetime DEFAULT NULL, Hostip char(100) DEFAULT NULL, sql_text longtext,"
                 " PRIMARY KEY (lsh)) ENGINE=InnoDB DEFAULT CHARSET=latin1",
                 m_database);
        db.admin("insert into version_log (version_id) values (" + QByteArray::number(dataVersion) + ")", m_database);
    }
    return m_database;
}

QByteArray UpdateTest::sql(const QByteArray& statement)
{
    return MariaDbServer::shared().admin(statement, m_database).trimmed();
}

int UpdateTest::run(const QStringList& options)
{
    m_out.clear();
    m_err.clear();
    QTextStream out(&m_out);
    QTextStream err(&m_err);
    return runCommandLine(QStringList{QStringLiteral("autoupdate")} + options, m_appDir, out, err);
}

std::vector<std::unique_ptr<QProcess>> UpdateTest::startClients(const QString& program, const QStringList& folders)
{
    std::vector<std::unique_ptr<QProcess>> clients;
    for (const QString& folder : folders) {
        auto client = std::make_unique<QProcess>();
        client->setProcessChannelMode(QProcess::MergedChannels);
        client->start(program, {folder});
        clients.push_back(std::move(client));
    }
    return clients;
}

Updater& UpdateTest::updater()
{
    if (!m_updater) {
        UpdaterOptions options;
        options.appDir = m_appDir;
        options.deployment = m_deployment;
        options.prompts = &m_prompts;
        options.clock = &m_clock;
        options.processEvents = m_processEvents;
        m_updater = std::make_unique<Updater>(options);
        m_updater->setInstallStep(&installStep());
    }
    return *m_updater;
}

InstallStep& UpdateTest::installStep()
{
    if (!m_installStep) {
        InstallStep::Hooks hooks;
        hooks.prompts = &m_prompts;
        hooks.requestQuit = [this] { ++m_quitRequests; };
        hooks.startProgram = [this](const QString& program) {
            m_started.append(program);
            return true;
        };
        m_installStep = std::make_unique<InstallStep>(m_appDir, hooks);
    }
    return *m_installStep;
}

QStringList UpdateTest::files(const QString& relativeFolder) const
{
    QStringList names = QDir(m_appDir + relativeFolder).entryList(QDir::Files | QDir::Hidden);
    std::sort(names.begin(), names.end());
    return names;
}

QStringList UpdateTest::rowStatuses()
{
    QStringList statuses;
    for (const DownloadRow& row : updater().form().downloadRows()) {
        statuses.append(row.status);
    }
    return statuses;
}

QList<QByteArray> UpdateTest::retrieved() const
{
    QList<QByteArray> paths;
    for (const QByteArray& line : m_server->transcript()) {
        if (line.startsWith("RETR ")) {
            paths.append(line.mid(5));
        }
    }
    return paths;
}

} // namespace au::test
