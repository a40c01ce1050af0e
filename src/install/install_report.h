#pragma once

#include "common/message.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace au {

// What one copy of a staging tree did: the files installed, in install order, and every file that
// could not be installed with the reason. A file that is not installed keeps its old content.
class InstallReport {
public:
    struct Problem {
        QString path;
        Message reason;
    };

    // Called after each installed file, for callers that show progress.
    std::function<void(const QString& path)> onInstalled;

    void addInstalled(const QString& path)
    {
        m_installed.append(path);
        if (onInstalled) {
            onInstalled(path);
        }
    }
    void addProblem(QString path, Message reason) { m_problems.append({std::move(path), std::move(reason)}); }
    void addProblem(QString path, const QString& reason) { addProblem(std::move(path), Message::plain(reason)); }
    void clear()
    {
        m_installed.clear();
        m_problems.clear();
    }

    // True when no file failed; passed-over entries (links, devices, pipes, sockets) are no failure.
    [[nodiscard]] bool complete() const { return m_problems.isEmpty(); }
    [[nodiscard]] const QStringList& installed() const { return m_installed; }
    [[nodiscard]] const QList<Problem>& problems() const { return m_problems; }

private:
    QStringList m_installed;
    QList<Problem> m_problems;
};

} // namespace au
