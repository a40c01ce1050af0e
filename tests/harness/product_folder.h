#pragma once

#include "signing/secret_key.h"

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
    // Signs every file below the folder (but the list, its signature and leaveOut) with key.
    void sign(const verify::minisign::SecretKey& key, const QList<QByteArray>& leaveOut = {}) const;

private:
    QString m_folder;
};

} // namespace au::test
