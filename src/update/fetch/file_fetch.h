#pragma once

#include "update/fetch/row_plan.h"
#include "update/fetch/staged_part.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class QFile;

namespace au {

class Installation;
namespace net {
class FileSource;
}
namespace verify {
class ReleaseCheck;
}

// A row's fetch as it passes between the thread that plans it and the session that fetches it.
struct RowFetch {
    QString localPath;           // in the staging folder, as the rules of the row's kind name it
    QString target;              // the same, resolved
    QString installed;           // the installed file's path, resolved
    bool stageInstalled = false; // an owed script already installed as signed: staged from that copy
    bool inPlace = false;        // the installed file already has the signed digest: nothing fetched
};

// The fetch of one signed file of a release into the staging folder, from any source: nothing is fetched
// that the signed list does not name, never more than its signed size, and the bytes arrive under a
// temporary name that becomes the real one only once they verify. It reads only what nobody changes
// during a download (the verified release, the installation's handle, the product folder), and every
// method is const: a session's thread gets this object and its own source, nothing else.
class FileFetch {
public:
    FileFetch(const verify::ReleaseCheck& release, const Installation& installation, QByteArray productDir);

    // From this size on, a transfer's digest is taken on another thread as the bytes arrive.
    static constexpr std::int64_t kHashAsideFrom = 8 << 20;

    [[nodiscard]] const verify::ReleaseCheck& release() const { return m_release; }
    [[nodiscard]] const Installation& installation() const { return m_installation; }
    [[nodiscard]] QString installedPathOf(const RowPlan& plan) const;
    [[nodiscard]] QString stagingPathOf(const RowPlan& plan) const;
    // The row's signed size; 0 for a file the release does not sign (its fetch then fails).
    [[nodiscard]] std::int64_t signedSizeOf(const RowPlan& plan) const;

    // The row's file, for fetch.target: nothing when it is installed as signed already (inPlace), or
    // staged by an earlier download as signed; else fetched from source and verified. A script among the
    // files in place is to be staged from the installed copy (stageInstalled).
    void fetchRowFile(net::FileSource& source, const RowPlan& plan, bool script, RowFetch& fetch) const;
    // Whether the file at installedPath (resolved) has the row's signed size and digest.
    [[nodiscard]] bool installedCopyIsSigned(const RowPlan& plan, const QString& installedPath) const;
    // The installed copy of the row's file, checked against its signed digest once more; throws when it
    // is no longer a plain file there or no longer the signed one.
    [[nodiscard]] QByteArray verifiedInstalledCopy(const RowPlan& plan) const;
    // The part of the staged file at target (its resolved path), when the signed release names the file.
    [[nodiscard]] std::optional<StagedPart> stagedPartOf(const RowPlan& plan, const QString& target) const;

private:
    void fetchVerified(net::FileSource& source, const RowPlan& plan, const QString& target) const;
    void fetchIntoPart(net::FileSource& source, const RowPlan& plan, const StagedPart& part) const;
    [[nodiscard]] verify::Digest transferPart(net::FileSource& source, const RowPlan& plan, const StagedPart& part,
                                              std::int64_t kept, std::int64_t& startedAt) const;
    [[nodiscard]] static verify::Digest transferHashedAside(net::FileSource& source, const RowPlan& plan, int fd,
                                                            QFile& file, const QString& shown, std::int64_t kept,
                                                            std::int64_t& startedAt, std::int64_t size);
    static void keepBrokenPart(const StagedPart& part) noexcept;

    const verify::ReleaseCheck& m_release;
    const Installation& m_installation;
    const QByteArray m_productDir;
};

} // namespace au
