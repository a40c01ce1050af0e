#include "harness/product_folder.h"

#include "harness/test_paths.h"
#include "verify/digest_list.h"
#include "verify/sha256.h"

#include <QDir>
#include <QDirIterator>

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
        text += "[file" + QByteArray::number(++n) + "]\r\nName=" + e.name + "\r\ntype=" + e.type + "\r\nSize=" + e.size +
                "\r\nDate=" + e.date + "\r\n";
    }
    file("log/" + fileName, text);
}

void ProductFolder::sign(const verify::minisign::SecretKey& key, const QList<QByteArray>& leaveOut) const
{
    verify::DigestList list;
    QDirIterator it(m_folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString full = it.next();
        const QByteArray relative = QDir(m_folder).relativeFilePath(full).toUtf8();
        if (relative == "SHA256SUMS" || relative == "SHA256SUMS.minisig" || leaveOut.contains(relative)) {
            continue;
        }
        list.set(relative, verify::Sha256::of(readFile(full)));
    }
    const QByteArray sums = list.format();
    file("SHA256SUMS", sums);
    const auto comment = verify::minisign::defaultTrustedComment(1765000000, "SHA256SUMS",
                                                                  verify::minisign::Algorithm::Prehashed);
    file("SHA256SUMS.minisig", key.sign(sums, comment).fileText());
}

} // namespace au::test
