/*
 * Mirrors row states by list index while forwarding row events to the observer.
 */
#include "update/pipeline/download_observer.h"

namespace au {

RowReport::RowReport(DownloadObserver& observer, const QList<DownloadRow>& rows)
    : m_observer(observer)
{
    m_states.reserve(static_cast<std::size_t>(rows.size()));
    for (const DownloadRow& row : rows) {
        m_states.push_back(row.state);
    }
}

void RowReport::set(qsizetype row, RowState state, const Message& reason)
{
    m_states[static_cast<std::size_t>(row)] = state;
    m_observer.rowChanged(row, state, reason);
}

void RowReport::pass(qsizetype row)
{
    // Leaves m_states alone, so state() still returns what the row started with or was last set
    // to.
    m_observer.rowPassed(row);
}

} // namespace au
