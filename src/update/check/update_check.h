#pragma once

#include "common/error.h"
#include "net/file_source.h"
#include "update/check/checked_release.h"
#include "update/check/kept_state.h"
#include "update/check/manifests_fetch.h"
#include "update/check/update_server.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace au {

class Clock;
class DatabaseLink;
class ServerSource;
class Installation;
struct DatabaseReach;
struct DeploymentSettings;
class IniDocument;

// What the check shows while it runs (and, as a WorkObserver, the bytes of its transfers): the server it
// tries, the product folder, the versions as it reads them, the release notes and the listing of the
// manifest folder. The window's labels show them; nothing the check decides comes back from here.
class CheckObserver : public net::WorkObserver {
public:
    virtual void serverAddress(const QString& address) = 0; // the server tried, then the one taken
    virtual void connected() = 0;
    virtual void productFolder(const QByteArray& productDir) = 0;
    virtual void versionsRead(const Versions& versions) = 0;
    virtual void releaseNotes(const QByteArray& notes) = 0;
    virtual void remoteListing(const QList<net::ListEntry>& entries) = 0;
};

// What a check starts from: values the window holds, never its controls.
struct CheckRequest {
    QByteArray updateHost;          // the update server of Davazire.inf (or default_host)
    bool settingsScrambled = false; // datapw, as the window shows it
    Versions versions;              // as the labels show them before the check
    bool takeRolloutEarly = false;  // support takes this installation ahead of its rollout group (--now)
};

// What a check that passed gives: the release and what the database said.
struct CheckResult {
    CheckedRelease release;
    bool databaseReachable = false;
    QString databaseReason; // why it did not answer
};

// One update check over the servers: the site's own server, then each mirror, until one offers a release
// that verifies; only then the database, and only when all of that passed, the staging folder and the
// files of the installation. Every step that reads a server writes nothing, so a server passed over
// leaves no trace but the labels.
class UpdateCheck {
public:
    UpdateCheck(const Installation& installation, ServerSource& source, DatabaseLink& database,
                const DeploymentSettings& deployment, const Clock& clock, CheckObserver& observer,
                std::function<void()> processEvents);

    // Throws the check's failure: VerifyFailure when the release (of every server) was refused, any other
    // Failure when no server could be read. findings() says what it found either way.
    [[nodiscard]] CheckResult run(const CheckRequest& request);
    [[nodiscard]] const CheckFindings& findings() const { return m_findings; }

    // The manifests of the release the check verified, fetched again and staged (the window's BitBtn2);
    // without one, nowlog is emptied of old manifests and nothing new is fetched. The files it staged.
    [[nodiscard]] QSet<QString> stageSignedManifests(const CheckedRelease* checked,
                                                     std::optional<std::int32_t> installedSoftware);

    // The first-level folders of the product folder, as its listing names them; they decide nothing.
    void ListRemoteFolders(QList<QByteArray>& names);
    // The listing of the folder entered, for the hidden table; a listing that fails shows nothing.
    void ListRemoteFiles();

private:
    // What one server offered, verified against the publisher's signature; nothing of it has reached
    // the installation, the staging folder or the database.
    struct OfferedRelease;
    // Why the check passed over one server, and whether its release did not verify (the one kind of
    // failure that a second look may mend).
    struct PassedOver {
        std::exception_ptr failure; // as the server's check ended, to be raised unchanged when it was the only one
        ReasonCode code = reason::kInternal;
        Message reason;
        bool refusedRelease = false;
    };

    [[nodiscard]] OfferedRelease fetchFromServers(const QByteArray& updateHost);
    [[nodiscard]] OfferedRelease fetchOfferedRelease(const UpdateServer& server);
    void readSignedFiles(OfferedRelease& offered);
    [[noreturn]] void throwEveryServerFailed(const QList<UpdateServer>& servers,
                                             const std::vector<PassedOver>& passedOver, bool lookedTwice);
    void pause(std::chrono::milliseconds span);
    void readInstallation();
    void readOfferedVersions(const IniDocument& version);
    [[nodiscard]] bool readDataVersion(bool settingsScrambled, QString& reason);
    [[nodiscard]] bool releaseOlderThanInstallation() const;
    void stage(OfferedRelease& offered, CheckedRelease& checked);
    void setVersions(const Versions& versions);
    void listManifestFolder();
    // The keys the check trusts: public_key and what the installation's state remembers.
    [[nodiscard]] verify::KeyChain keyChain() const;
    // The state beside the release the check verified, written when it changed; whether the release is
    // offered to this installation now (its rollout).
    [[nodiscard]] bool admitOfferedRelease(const verify::ReleaseCheck& release, bool takeEarly);

    const Installation& m_installation;
    ServerSource& m_source;
    DatabaseLink& m_database;
    const DeploymentSettings& m_deployment;
    const Clock& m_clock;
    CheckObserver& m_observer;
    std::function<void()> m_processEvents;
    CheckFindings m_findings;
    Versions m_versions;
    // productdir of Davazire.inf: which product's release the installation takes, whichever server
    // holds it and in whatever folder.
    QByteArray m_configuredProductDir;
    // The product folder on the server being read (a mirror's own path replaces productdir there).
    QByteArray m_productDir;
    // The installation's kept state as the check read it (and wrote it, when it changed).
    std::optional<KeptState> m_keptState;
};

} // namespace au
