#pragma once

#include "update/audit/installation_audit.h"
#include "update/pipeline/download_plan.h"
#include "verify/key_chain.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"
#include "verify/rollout.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace au {

// The versions of the installation and of the offered release as the check read them; nothing where it
// could not (the installed data version while the database cannot be reached). The labels only show them.
struct Versions {
    std::optional<std::int32_t> installedSoftware;
    std::optional<std::int32_t> offeredSoftware;
    std::optional<std::int32_t> installedData;
    std::optional<std::int32_t> offeredData;
};

// What one check found, whether it passed or not: the window and the command line show it.
struct CheckFindings {
    Versions versions;
    // Whether the check got as far as asking the database (it does only once the release verified).
    bool databaseAsked = false;
    // The accepted statement, or the one the check refused after its signature verified (an expired
    // release); none when no signature verified.
    std::optional<verify::ReleaseStatement> statement;
    // The server the release came from (the site's own or a mirror, as UpdateServer::address names it);
    // empty when no server gave one.
    QString serverInUse;
    // What the rollout of the release meant for this installation; nothing when the check verified no
    // release or the installation already runs it.
    std::optional<verify::RolloutVerdict> rollout;
};

// What a check that passed hands to the download, repair and adopt: the release one server offered,
// verified, and the facts around it that the check decided. It is a value: nothing that follows reads a
// control of the window instead.
struct CheckedRelease {
    std::shared_ptr<const verify::ReleaseCheck> release;
    // Its signed paths as rows are matched to them, built once for the check and the download list.
    std::shared_ptr<const SignedNames> names;
    // The keys the release verified with (public_key and the kept ones), which read the kept release too.
    verify::KeyChain keys{std::nullopt, {}};
    // The signed files of the release as the server sent them, to be kept with the install.
    KeptReleaseFiles files;
    // The product folder on the server the release came from.
    QByteArray productDir;
    // Whether the product's database answered the check: scripts can run only then.
    bool databaseReachable = false;
    // The files the check put into the staging folder (the manifests, resolved paths): the download keeps
    // them and removes everything else it finds there.
    QSet<QString> stagedByCheck;
};

} // namespace au
