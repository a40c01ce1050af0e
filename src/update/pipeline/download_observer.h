#pragma once

#include "common/message.h"
#include "net/file_source.h"
#include "update/check/download_row.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace au {

// What a download reports while it runs: the rows' states and the run's stages, the data version as the
// scripts raise it, and (as a WorkObserver) the bytes of its transfers. The window and the command line
// show it; nothing the download decides comes back from here.
class DownloadObserver : public net::WorkObserver {
public:
    enum class Stage {
        Fetching,     // the run began: nothing else can be started meanwhile
        Installing,   // every file verified and every script ran: the install step takes over
        NotInstalled, // nothing of the release was installed; message says why
    };

    // A row's new state; a row that is Done counts as finished.
    virtual void rowChanged(qsizetype row, RowState state, const Message& reason) = 0;
    // A row that needs nothing and shows nothing (not ticked) counts as finished.
    virtual void rowPassed(qsizetype row) = 0;
    virtual void stageReached(Stage stage, const QString& message) = 0;
    // The database's data version changed (the lock's reading, a script that ran); log is the script's.
    virtual void dataVersionChanged(std::int32_t version) = 0;
    virtual void scriptRan(const QByteArray& log) = 0;
};

// The rows of one download as it reported them: what it told the observer, kept as values, so that a
// later phase asks the run (which row failed, which is done) and never the text a row shows.
class RowReport {
public:
    // rows: the list as the download began, whose states it starts from.
    RowReport(DownloadObserver& observer, const QList<DownloadRow>& rows);

    void set(qsizetype row, RowState state, const Message& reason = {});
    void pass(qsizetype row);
    [[nodiscard]] RowState state(qsizetype row) const { return m_states[static_cast<std::size_t>(row)]; }
    [[nodiscard]] DownloadObserver& observer() const { return m_observer; }

private:
    DownloadObserver& m_observer;
    std::vector<RowState> m_states;
};

} // namespace au
