#pragma once

#include "common/clock.h"
#include "harness/ftp_server.h"
#include "harness/product_folder.h"
#include "harness/queued_prompts.h"
#include "install/install_step.h"
#include "net/ftp_client.h"
#include "update/updater.h"
#include "verify/minisign.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace au::test {

// A clock that stands still where the test puts it, so that dates written to the database are known.
class FixedClock final : public Clock {
public:
    [[nodiscard]] QDateTime now() const override { return time; }
    QDateTime time = QDateTime(QDate(2026, 12, 15), QTime(10, 20, 30));
};

using ManifestEntry = ManifestLine;

// Every file and folder below appDir (Update/ and Davazire.inf included) by its relative path, each
// file by its size and digest, so that a refusal can be shown to have changed nothing and a difference
// shows in a line.
[[nodiscard]] std::map<QString, QByteArray> installationSnapshot(const QString& appDir);

// One installation folder, one FTP server over a product folder, and the updater that joins them.
class UpdateTest : public ::testing::Test {
public:
    // The signing key of the release; the deployment trusts it.
    static const verify::minisign::SecretKey& releaseKey();

protected:
    UpdateTest();
    ~UpdateTest() override;

    void startServer(FtpServer::Options options = {});
    // Davazire.inf of the installation: the server, the product folder, the installed version, and the
    // database settings when a database is given.
    void writeDavazire(int clientVersion, const QByteArray& database = {}, const QByteArray& extra = {});
    // A database of this test's own on the shared MariaDB, and Davazire.inf pointing at it with sysName as
    // the product's program; with dataVersion above 0 the product's version_log, holding that version.
    QByteArray useDatabase(int clientVersion, int dataVersion, const QByteArray& sysName);
    // A statement on that database; its result as the client prints it, trimmed.
    QByteArray sql(const QByteArray& statement);
    // The command line on this installation, as `autoupdate <options>` runs it; what it printed goes to
    // m_out and m_err.
    int run(const QStringList& options);
    [[nodiscard]] QStringList outLines() const { return m_out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // One update_client_child process (program) per installation folder, all started at once.
    [[nodiscard]] static std::vector<std::unique_ptr<QProcess>> startClients(const QString& program,
                                                                             const QStringList& folders);
    Updater& updater();
    // The install step wired as the program wires it, with a recorder in place of starting the product.
    InstallStep& installStep();

    [[nodiscard]] QString appFile(const QString& relative) const { return m_appDir + relative; }
    [[nodiscard]] QStringList files(const QString& relativeFolder) const;
    [[nodiscard]] QStringList rowStatuses();
    [[nodiscard]] QList<QByteArray> retrieved() const; // RETR arguments the server received, in order

    QTemporaryDir m_root;
    QString m_appDir;     // the installation, ending in "/"
    QString m_serverRoot; // served as "/"
    ProductFolder m_product;
    std::unique_ptr<FtpServer> m_server;
    QueuedPrompts m_prompts;
    FixedClock m_clock;
    DeploymentSettings m_deployment;
    // Called wherever the updater lets the window process its messages; empty: Qt's own.
    std::function<void()> m_processEvents;
    std::unique_ptr<Updater> m_updater;
    std::unique_ptr<InstallStep> m_installStep;
    QStringList m_started; // programs the install step started
    QByteArray m_database; // the database of useDatabase
    QString m_out;         // what the last run printed
    QString m_err;
    int m_quitRequests = 0;
};

} // namespace au::test
