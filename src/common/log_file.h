#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace au {

// The log that the people who support a site read: every line of the program's own logging categories
// ("autoupdate.<layer>", each declared in its layer's folder) is appended to autoupdate.log in the
// given folder, as "<time> <level> <category>: <text>". Qt's own warnings go there too, and still to
// the standard error stream as before.
//
// The log never stops the program: a folder that cannot be written, a full disk or a file that
// cannot be rotated means that nothing (more) is written, and nothing is reported. The log is opened
// below the opened folder without following a link, and written only when it belongs to the identity
// this process runs with: a link or somebody else's file at autoupdate.log never receives a line.
//
// One sink at a time: the object installs itself as the process's message handler and restores the
// previous handler when it goes. Lines may come from any thread.
// What the log keeps and where it goes, as a site sets it (log_level, log).
struct LogOptions {
    // debug: everything, the FTP transcript included; info: one line per event; warning: what went
    // wrong only.
    enum class Level { Debug, Info, Warning };
    // file: autoupdate.log in the installation; journal and syslog: the system's log (syslog(3), which
    // the journal reads), for an installation that the system's services run.
    enum class Destination { File, Journal, Syslog };
    Level level = Level::Debug;
    Destination destination = Destination::File;
};

class LogFile {
public:
    static constexpr qint64 kRotateBytes = qint64{1024} * 1024;
    static constexpr int kKeptFiles = 3; // autoupdate.log.1, .2 and .3

    // copyToStandardError: every line written to the log also goes to the standard error stream
    // (--verbose). Lines of our own categories below options.level are not made at all.
    LogFile(const QString& folder, bool copyToStandardError, LogOptions options = {});
    ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    LogFile(LogFile&&) = delete;
    LogFile& operator=(LogFile&&) = delete;

    // The log's path, whether or not it can be written.
    [[nodiscard]] QString path() const;
    // Whether lines still reach the file.
    [[nodiscard]] bool writing() const;

    // Replaces every later occurrence of secret in a log line, and in a message passed on to the error
    // stream, by "****". The layers never log a secret; this keeps one out even when a server or a
    // library repeats it in a message. Secrets are kept for the life of the process; an empty text is
    // ignored.
    static void addSecret(const QString& secret);
    // The same for a secret held in the settings' code page, as it may appear decoded either way.
    static void addSecret(const QByteArray& secret);
    // text with every known secret replaced by "****", for any other place that shows a reason (the
    // standard error stream of the command line).
    [[nodiscard]] static QString masked(const QString& text);

    class Sink;

private:
    std::unique_ptr<Sink> m_sink;
};

// One log line, without its line end: the local time with its offset from UTC and milliseconds, the
// level, the category and the text. Every control character of the text is written as an escape (a line
// end as \n, a tab as \t, any other as \xHH), so that a text that a server chose can never begin a
// line of its own.
[[nodiscard]] QString logLine(const QDateTime& time, QtMsgType type, QByteArrayView category, const QString& text);

} // namespace au
