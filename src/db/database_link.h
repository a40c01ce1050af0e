#pragma once

#include "db/descramble.h"
#include "db/mysql_connection.h"

#include <QByteArray>
#include <QString>

namespace au {

class Clock;
class FormState;

// The database operations of the main window: the connection to the product's MySQL database, the
// update history table version_log, the installed data version, the update scripts and the history
// row. They work on the window's state, which holds the check boxes, labels, status line and script
// log that the user sees.
class DatabaseLink {
public:
    DatabaseLink(FormState& form, const ScrambleKey& key, const Clock& clock);

    [[nodiscard]] db::MySqlConnection& sqlDatabase() { return m_sqlDatabase; }

    // Reconnects with the current contents of Davazire.inf. Never throws: the outcome is CheckBox1 and
    // the status line.
    void ConnectDatabase();

    // Creates version_log when missing and shows the highest version_id in Label12 ("1" for none).
    // Throws DbFailure; the update check decides what a failure means.
    void ReadDataVersion();

    // Runs AppDir + "Update/" + name as one command text and leaves its text in the script log. Never
    // throws and shows nothing, but tells whether the script ran without error, so that a failed data
    // migration is not reported as done.
    bool RunUpdateScript(const QByteArray& name);

    // Writes the history row of an update: versionId (Label14's text), the clock's time, the host
    // address and the script log or "无脚本". Opens a closed or lost connection on demand. Never throws;
    // tells whether the row was written.
    bool RecordUpdateHistory(const QString& hostAddress, const QString& versionId);

private:
    void appendLog(const QByteArray& entry);

    FormState& m_form;
    ScrambleKey m_key;
    const Clock& m_clock;
    db::MySqlConnection m_sqlDatabase;
};

// The first IPv4 address that resolving the local host name yields, in dotted decimal. False leaves
// address as it was.
bool GetLocalIP(QString& address);

} // namespace au
