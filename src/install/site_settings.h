#pragma once

#include <QByteArray>
#include <QByteArrayView>

// A site's own settings files, at the top of the installation: Davazire.inf (the update server, the
// product folder, the database, Sys_name, the versions) and autoupdate.ini (the deployment settings,
// public_key among them). A release that ships one must not take a site's connection away: the site
// keeps its own value of every key it has and takes only the keys it lacks.
namespace au {

// Whether name, a path below the installation, is one of the site's settings files (any letter case,
// at the top of the installation only).
[[nodiscard]] bool isSiteSettingsFile(QByteArrayView name);

// The site's settings with every key of shipped that the site lacks added (a section the site lacks is
// added whole); every key the site has keeps its value, and every other byte of the site's file stays.
[[nodiscard]] QByteArray mergedSiteSettings(QByteArrayView site, QByteArrayView shipped);

} // namespace au
