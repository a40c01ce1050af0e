#pragma once

#include "update/audit/installation_audit.h"
#include "verify/key_chain.h"
#include "verify/release_check.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace au {

class Installation;
namespace net {
class FileSource;
}

// The signed release of one server and the files it was read from.
struct SignedRelease {
    verify::ReleaseCheck check;
    KeptReleaseFiles files; // SHA256SUMS, its signature and RELEASE as the server sent them
};

// The signed release in productDir: the digest list, its signature with the release statement, and the
// release index with every file's size. Each is fetched under its hard cap, so that a hostile server
// cannot make the client hold more than a few MiB, and the list is read only once its signature checked
// out with one of keys. Throws VerifyFailure (E-SIG-MISSING when the server has none, E-SIG-SIZE for one
// over its cap, and whatever the verification refuses).
[[nodiscard]] SignedRelease fetchSignedRelease(net::FileSource& source, const QByteArray& productDir,
                                               const verify::KeyChain& keys);

// A file of the release from remotePath, never more bytes than its signed size, checked against its
// signed digest before it is returned. A file the list does not name is refused before it is asked for.
[[nodiscard]] QByteArray fetchSigned(net::FileSource& source, const verify::ReleaseCheck& release,
                                     const QByteArray& signedPath, const QByteArray& remotePath);

// The release notes, when the release signs them and the server has them: missing notes are no failure,
// notes that do not verify are.
[[nodiscard]] std::optional<QByteArray> fetchReleaseNotes(net::FileSource& source, const verify::ReleaseCheck& release,
                                                          const QByteArray& productDir);

// The statement of release judged for this installation (its product, the offered versions, the newest
// statement it accepted, the time) and its rollout and key fields read with keys; throws VerifyFailure
// with the refusal. From 14 days before the expiry a warning goes to the log.
void judgeRelease(const verify::ReleaseCheck& release, const verify::ClientView& client, const verify::KeyChain& keys);

// The signing time of the newest statement this installation accepted; nothing before the first, or when
// the record cannot be read (a site that removes it accepts any unexpired release once more).
[[nodiscard]] std::optional<std::int64_t> newestAcceptedIssue(const Installation& installation);
// Records statement as the newest accepted, unless a newer one is recorded already.
void rememberStatement(const Installation& installation, const verify::ReleaseStatement& statement);

} // namespace au
