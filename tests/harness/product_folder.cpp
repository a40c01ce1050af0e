#include "harness/product_folder.h"

#include "harness/test_paths.h"
#include "verify/digest_list.h"
#include "verify/release_index.h"
#include "verify/sha256.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace au::test {

ProductFolder::ProductFolder(QString folder)
    : m_folder(std::move(folder))
{
    // Every product folder has its manifest folder, even before the first release.
    QDir().mkpath(m_folder + QStringLiteral("/log"));
}

QString ProductFolder::path(const QByteArray& relative) const
{
    return m_folder + QLatin1Char('/') + QString::fromUtf8(relative);
}

void ProductFolder::file(const QByteArray& relative, const QByteArray& content) const
{
    writeFile(path(relative), content);
}

void ProductFolder::folderOnly(const QByteArray& relative) const
{
    QDir().mkpath(path(relative));
}

void ProductFolder::version(int client, int data) const
{
    file("version.ini", "[qmdatacont]\r\nclient_version=" + QByteArray::number(client) +
                            "\r\ndatabase_version=" + QByteArray::number(data) + "\r\n");
}

void ProductFolder::manifest(const QByteArray& fileName, const QList<ManifestLine>& entries) const
{
    QByteArray text;
    int n = 0;
    for (const ManifestLine& e : entries) {
        text += "[file" + QByteArray::number(++n) + "]\r\nName=" + e.name + "\r\ntype=" + e.type +
                "\r\nSize=" + e.size + "\r\nDate=" + e.date + "\r\n";
    }
    file("log/" + fileName, text);
}

namespace {

// A version of the folder's version.ini, read as simply as the harness writes it; 1 when missing.
int versionIn(const QByteArray& ini, const QByteArray& key)
{
    const qsizetype at = ini.indexOf(QByteArray(key + "="));
    if (at < 0) {
        return 1;
    }
    qsizetype end = at + key.size() + 1;
    while (end < ini.size() && ini[end] >= '0' && ini[end] <= '9') {
        ++end;
    }
    return ini.mid(at + key.size() + 1, end - at - key.size() - 1).toInt();
}

} // namespace

verify::ReleaseStatement ProductFolder::statement() const
{
    const QByteArray ini = QFile::exists(path("version.ini")) ? readFile(path("version.ini")) : QByteArray();
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    return {"product", versionIn(ini, "client_version"), versionIn(ini, "database_version"),
            now,       now + kValiditySeconds,           {}};
}

void ProductFolder::sign(const verify::minisign::SecretKey& key, const QList<QByteArray>& leaveOut) const
{
    signAs(key, statement(), leaveOut);
}

void ProductFolder::signAs(const verify::minisign::SecretKey& key, const verify::ReleaseStatement& statement,
                           const QList<QByteArray>& leaveOut) const
{
    verify::DigestList list;
    verify::ReleaseIndex index;
    // A test that announced patches in its own RELEASE keeps them; the sizes are always measured anew.
    const QString existing = m_folder + QStringLiteral("/RELEASE");
    if (QFile::exists(existing)) {
        for (const verify::ReleasePatch& patch : verify::ReleaseIndex::parse(readFile(existing)).patches()) {
            index.addPatch(patch.target, patch.base);
        }
    }
    QDirIterator it(m_folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString full = it.next();
        const QByteArray relative = QDir(m_folder).relativeFilePath(full).toUtf8();
        if (relative == "SHA256SUMS" || relative == "SHA256SUMS.minisig" || relative == "RELEASE" ||
            leaveOut.contains(relative)) {
            continue;
        }
        const QByteArray content = readFile(full);
        list.set(relative, verify::Sha256::of(content));
        index.setSize(relative, content.size());
    }
    const QByteArray release = index.format() + m_indexLines;
    file("RELEASE", release);
    list.set("RELEASE", verify::Sha256::of(release));
    const QByteArray sums = list.format();
    file("SHA256SUMS", sums);
    file("SHA256SUMS.minisig", key.sign(sums, statement.format()).fileText());
}

} // namespace au::test
