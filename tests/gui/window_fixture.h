#pragma once

#include "app/tform1.h"
#include "harness/queued_prompts.h"
#include "update/deployment/deployment_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProgressBar;
class QTreeWidget;
class QWidget;

// What the window's tests share: an installation folder, the user at the window, and small readers of
// what the window shows.
namespace au::test {

inline const QByteArray kMissing = QByteArrayLiteral("<missing>");
inline const QByteArray kDefaultHost = QByteArrayLiteral("127.0.0.1");

quint16 closedPort();
QByteArray gbk(QStringView text);
// Every entry below root, relative, folders with a trailing "/", sorted.
QStringList folderTree(const QString& root);
QString shownText(const QWidget* widget);
QStringList rowTexts(const QTreeWidget* list, int row);
// The share of its range that a progress bar shows.
double shownShare(const QProgressBar* bar);
void makeReadOnly(const QString& path, bool readOnly);
// A product folder on the update server: versions 7 and 8 of the manifests, version 8 on offer.
QByteArray writeProduct(const QString& root);

// A fresh installation folder and deployment for every test function; the window opens on them.
class WindowFixture {
protected:
    void setUpWindow();
    std::unique_ptr<TForm1> openWindow();
    [[nodiscard]] QString appDir() const { return m_appDir->path() + QLatin1Char('/'); }
    [[nodiscard]] QString davazire() const { return m_appDir->filePath(QStringLiteral("Davazire.inf")); }

    std::unique_ptr<QTemporaryDir> m_appDir;
    std::unique_ptr<QueuedPrompts> m_prompts;
    DeploymentSettings m_deployment;
};

} // namespace au::test
