#include "common/log_file.h"

#include "common/gbk_text.h"
#include "platform/folder.h"
#include "platform/identity.h"
#include "platform/system_log.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

namespace au {

namespace {

constexpr QByteArrayView kOwnCategories = "autoupdate.";

// Everything the message handler shares between threads: the sink it writes to and the secrets it masks.
std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}
LogFile::Sink* g_sink = nullptr;              // guarded by sinkMutex()
QtMessageHandler g_previousHandler = nullptr; // guarded by sinkMutex()

struct Secrets {
    std::mutex mutex;
    QStringList texts;
};
Secrets& secrets()
{
    static Secrets instance;
    return instance;
}

QString maskedText(QString text)
{
    Secrets& all = secrets();
    const std::scoped_lock lock(all.mutex);
    for (const QString& secret : std::as_const(all.texts)) {
        text.replace(secret, QStringLiteral("****"));
    }
    return text;
}

const char* levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

void writeToStandardError(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

// A message that the log does not own goes where it went before the log was installed.
void passOn(QtMessageHandler previous, QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (previous != nullptr) {
        previous(type, context, text);
    } else {
        writeToStandardError((qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toLocal8Bit());
    }
}

// Set while this thread is inside the handler: a message raised by the log's own file operations must
// not come back into it.
thread_local bool t_handling = false;

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& text);
QString escapedControls(const QString& text);

// The level of the log in force, for the category filter, which Qt calls without the sink's lock.
std::atomic<int> g_level{static_cast<int>(LogOptions::Level::Debug)};
QLoggingCategory::CategoryFilter g_previousFilter = nullptr; // guarded by sinkMutex()

// Our categories below the log's level are switched off, so that the transcript of a large update at
// the info level costs nothing but a test of a flag; Qt's own categories are left as they are.
void filterCategories(QLoggingCategory* category)
{
    if (g_previousFilter != nullptr) {
        g_previousFilter(category);
    }
    if (QByteArrayView(category->categoryName()).startsWith(kOwnCategories)) {
        const int level = g_level.load();
        category->setEnabled(QtDebugMsg, level <= static_cast<int>(LogOptions::Level::Debug));
        category->setEnabled(QtInfoMsg, level <= static_cast<int>(LogOptions::Level::Info));
    }
}

} // namespace

class LogFile::Sink {
public:
    Sink(const QString& folder, bool copyToStandardError, const LogOptions& options)
        : m_path(QDir(folder).filePath(QStringLiteral("autoupdate.log")))
        , m_copyToStandardError(copyToStandardError)
    {
        if (options.destination != LogOptions::Destination::File) {
            m_system.emplace();
            return;
        }
        try {
            m_folder.emplace(platform::Folder::open(QFile::encodeName(QDir(folder).absolutePath())));
        } catch (const platform::PathFailure&) {
            return;
        }
        open();
    }

    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] bool writing() const { return m_writing || m_system.has_value(); }

    // Called with sinkMutex() held.
    void write(QtMsgType type, QByteArrayView category, const QString& text)
    {
        const QString masked = maskedText(text);
        const QByteArray bytes = (logLine(now(), type, category, masked) + QLatin1Char('\n')).toUtf8();
        if (m_copyToStandardError) {
            writeToStandardError(bytes);
        }
        if (m_system) {
            // The system's log has its own time and level: the category and the text, escaped as ever.
            m_system->write(priorityOf(type),
                            (QString::fromLatin1(category) + QStringLiteral(": ") + escapedControls(masked)).toUtf8());
            return;
        }
        if (m_writing && m_size > 0 && m_size + bytes.size() > kRotateBytes) {
            rotate();
        }
        if (!m_writing) {
            return;
        }
        if (platform::writeAll(m_file.get(), bytes) != 0) {
            stop();
            return;
        }
        m_size += bytes.size();
    }

private:
    static platform::SystemLog::Priority priorityOf(QtMsgType type)
    {
        switch (type) {
        case QtDebugMsg:
            return platform::SystemLog::Priority::Debug;
        case QtInfoMsg:
            return platform::SystemLog::Priority::Info;
        case QtWarningMsg:
            return platform::SystemLog::Priority::Warning;
        case QtCriticalMsg:
            return platform::SystemLog::Priority::Error;
        case QtFatalMsg:
            break;
        }
        return platform::SystemLog::Priority::Critical;
    }

    // The time with local time's offset from UTC, which is looked up at most once a minute: the look-up
    // costs more than the rest of a line, and an update of many small files writes tens of thousands.
    QDateTime now()
    {
        const qint64 ms = QDateTime::currentMSecsSinceEpoch();
        if (m_offsetCheckedAt < 0 || ms < m_offsetCheckedAt || ms - m_offsetCheckedAt >= 60'000) {
            m_offsetSeconds = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
            m_offsetCheckedAt = ms;
        }
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, m_offsetSeconds);
    }

    static QByteArray keptName(int number) { return kLogName + '.' + QByteArray::number(number); }

    void open()
    {
        m_writing = false;
        try {
            using platform::OpenMode;
            m_file = m_folder->openFile(kLogName,
                                        OpenMode::Write | OpenMode::Append | OpenMode::Create | OpenMode::NonBlocking,
                                        platform::FileMode(0644));
        } catch (const platform::PathFailure&) {
            return;
        }
        // Somebody else's file takes no line of ours: whoever made it could have pointed it anywhere
        // (a second name of a file that matters), and it would get lines that this process chose.
        const platform::EntryInfo info = platform::infoOf(m_file.get());
        if (info.kind != platform::EntryInfo::Kind::File || info.owner != platform::currentIdentity().user) {
            m_file.reset();
            return;
        }
        m_writing = true;
        m_size = info.size;
    }

    void stop()
    {
        m_file.reset();
        m_writing = false;
    }

    // autoupdate.log becomes autoupdate.log.1, each kept file moves one number up and the oldest goes.
    void rotate()
    {
        m_file.reset();
        try {
            static_cast<void>(m_folder->remove(keptName(kKeptFiles)));
        } catch (const platform::PathFailure&) {
        }
        for (int number = kKeptFiles - 1; number >= 1; --number) {
            try {
                if (m_folder->entry(keptName(number)).exists()) {
                    m_folder->rename(keptName(number), keptName(number + 1));
                }
            } catch (const platform::PathFailure&) {
            }
        }
        // A log that cannot be moved aside would grow without end; the log stops instead.
        try {
            m_folder->rename(kLogName, keptName(1));
        } catch (const platform::PathFailure&) {
            stop();
            return;
        }
        open();
    }

    static inline const QByteArray kLogName = QByteArrayLiteral("autoupdate.log");

    QString m_path;
    bool m_copyToStandardError;
    std::optional<platform::SystemLog> m_system; // set: the lines go to the system's log, not the file
    std::optional<platform::Folder> m_folder;
    platform::UniqueFd m_file;
    bool m_writing = false;
    qint64 m_size = 0;
    qint64 m_offsetCheckedAt = -1; // never
    int m_offsetSeconds = 0;
};

namespace {

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const QByteArrayView category = context.category != nullptr ? QByteArrayView(context.category) : "default";
    const bool own = category.startsWith(kOwnCategories);
    QtMessageHandler previous = nullptr;
    {
        const std::scoped_lock lock(sinkMutex());
        previous = g_previousHandler;
        // Qt's own debug and info messages stay out of the log: they would drown the transcript.
        const bool logged = own || (type != QtDebugMsg && type != QtInfoMsg);
        if (g_sink != nullptr && logged && !t_handling) {
            t_handling = true;
            g_sink->write(type, category, text);
            t_handling = false;
        }
    }
    if (!own || type == QtFatalMsg) {
        passOn(previous, type, context, maskedText(text));
    }
}

} // namespace

LogFile::LogFile(const QString& folder, bool copyToStandardError, LogOptions options)
    : m_sink(std::make_unique<Sink>(folder, copyToStandardError, options))
{
    const std::scoped_lock lock(sinkMutex());
    g_sink = m_sink.get();
    g_previousHandler = qInstallMessageHandler(handleMessage);
    g_level = static_cast<int>(options.level);
    // The filter in force first, so that ours passes every category to it before it judges its own.
    g_previousFilter = QLoggingCategory::installFilter(nullptr);
    QLoggingCategory::installFilter(filterCategories);
}

LogFile::~LogFile()
{
    const std::scoped_lock lock(sinkMutex());
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    g_sink = nullptr;
    g_level = static_cast<int>(LogOptions::Level::Debug);
    QLoggingCategory::installFilter(g_previousFilter);
    g_previousFilter = nullptr;
}

QString LogFile::path() const
{
    return m_sink->path();
}

bool LogFile::writing() const
{
    const std::scoped_lock lock(sinkMutex());
    return m_sink->writing();
}

void LogFile::addSecret(const QString& secret)
{
    if (secret.isEmpty()) {
        return;
    }
    Secrets& all = secrets();
    const std::scoped_lock lock(all.mutex);
    if (!all.texts.contains(secret)) {
        all.texts.append(secret);
    }
}

void LogFile::addSecret(const QByteArray& secret)
{
    addSecret(decodeGbk(secret));
    addSecret(QString::fromLatin1(secret));
}

QString LogFile::masked(const QString& text)
{
    return maskedText(text);
}

namespace {

bool isControl(char16_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

QString escapedControls(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (!isControl(code)) {
            result.append(c);
        } else if (code == u'\n') {
            result.append(QLatin1String("\\n"));
        } else if (code == u'\r') {
            result.append(QLatin1String("\\r"));
        } else if (code == u'\t') {
            result.append(QLatin1String("\\t"));
        } else {
            result.append(
                QStringLiteral("\\x%1").arg(static_cast<unsigned>(code), code > 0xFF ? 4 : 2, 16, QLatin1Char('0')));
        }
    }
    return result;
}

} // namespace

QString logLine(const QDateTime& time, QtMsgType type, QByteArrayView category, const QString& text)
{
    const QString body = escapedControls(text);
    const QDateTime withOffset = time.toOffsetFromUtc(time.offsetFromUtc());
    return withOffset.toString(Qt::ISODateWithMs) + QLatin1Char(' ') + QLatin1String(levelName(type)) +
           QLatin1Char(' ') + QString::fromLatin1(category) + QStringLiteral(": ") + body;
}

} // namespace au
