#pragma once

#include "signing/secret_key.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace au::test {

struct ManifestLine {
    QByteArray name;
    QByteArray type;
    QByteArray size = "1";
    QByteArray date = "2026-12-01";
};

// The update server's product folder, written the way a publisher lays it out: version.ini, log/N.ini
// manifests, bin/ program files, scripts/, other sub-folders, the release notes, and SHA256SUMS with
// its minisign signature. The manifest folder exists from the start, as on every product folder.
class ProductFolder {
public:
    explicit ProductFolder(QString folder);

    [[nodiscard]] const QString& folder() const { return m_folder; }
    [[nodiscard]] QString path(const QByteArray& relative) const;

    void file(const QByteArray& relative, const QByteArray& content) const;
    void folderOnly(const QByteArray& relative) const;
    void version(int client, int data) const;
    void manifest(const QByteArray& fileName, const QList<ManifestLine>& entries) const;
    // Signs every file below the folder (but the list, its signature, the index and leaveOut) with key,
    // as the publisher does: the release index RELEASE with every file's size, SHA256SUMS, and the
    // signature whose statement is statement().
    void sign(const verify::minisign::SecretKey& key, const QList<QByteArray>& leaveOut = {}) const;
    // The same with another statement, as a hostile or careless publisher would sign.
    void signAs(const verify::minisign::SecretKey& key, const verify::ReleaseStatement& statement,
                const QList<QByteArray>& leaveOut = {}) const;
    // The statement of the folder as it stands: product "product" (the tests' productdir /product/),
    // version.ini's versions, signed now, expiring 90 days from now.
    [[nodiscard]] verify::ReleaseStatement statement() const;

    // Lines that every later signing adds to RELEASE as they stand (lines of kinds a later publisher
    // writes, a format line).
    void addIndexLines(const QByteArray& lines) { m_indexLines += lines; }

    static constexpr std::int64_t kValiditySeconds = 90LL * 24 * 60 * 60;

private:
    QString m_folder;
    QByteArray m_indexLines;
};

} // namespace au::test
