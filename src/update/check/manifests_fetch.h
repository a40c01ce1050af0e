#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace au {

class Installation;
namespace net {
class FileSource;
class WorkObserver;
} // namespace net
namespace verify {
class ReleaseCheck;
}

// A manifest of the release, verified, as the check stages it: its file name and content.
struct SignedManifest {
    QString name;
    QByteArray content;
};

// What the release holds comes from its signed list, never from the server's listing of log/: every
// manifest that the list names above installedSoftware is fetched from source and verified, in the
// list's byte order of names, and one that cannot be had refuses the whole release. Each is fetched
// once. A source of several sessions fetches them side by side; work hears their bytes as one transfer.
// A signed file of log/ that is no manifest, and two manifests that would be one file, refuse the
// release (VerifyFailure).
[[nodiscard]] QList<SignedManifest> fetchManifests(net::FileSource& source, net::WorkObserver& work,
                                                   const verify::ReleaseCheck& release, const QByteArray& productDir,
                                                   std::optional<std::int32_t> installedSoftware);

// Writes the manifests to Update/nowlog and Update/log through the installation's handle, after nowlog
// was emptied of old ones (a link in place of nowlog is refused, never emptied); the files it wrote.
[[nodiscard]] QSet<QString> stageManifests(const Installation& installation, const QList<SignedManifest>& manifests);

} // namespace au
