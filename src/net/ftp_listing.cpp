#include "net/ftp_listing.h"

#include <array>
#include <optional>
#include <vector>

namespace au::net {

namespace {

struct Token {
    qsizetype start = 0;
    QByteArrayView text;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::vector<Token> tokenize(QByteArrayView line)
{
    std::vector<Token> tokens;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (i > start) {
            tokens.push_back({start, line.sliced(start, i - start)});
        }
    }
    return tokens;
}

// Digits only, with optional thousands commas when allowed; nothing when the value would not fit.
std::optional<std::int64_t> readCount(QByteArrayView text, bool commas = false)
{
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    bool sawDigit = false;
    for (const char c : text) {
        if (commas && c == ',' && sawDigit) {
            continue;
        }
        if (!isDigit(c) || value > (INT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        sawDigit = true;
    }
    return value;
}

std::optional<int> readSmall(QByteArrayView text, qsizetype minDigits, qsizetype maxDigits)
{
    if (text.size() < minDigits || text.size() > maxDigits) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> value = readCount(text);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

bool equalsIgnoreCase(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::optional<int> monthNumber(QByteArrayView text)
{
    static constexpr std::array<const char*, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equalsIgnoreCase(text, QByteArrayView(names[i]))) {
            return static_cast<int>(i) + 1;
        }
    }
    return std::nullopt;
}

// "12:00" or "1:05": a time of day in hours and minutes.
std::optional<QTime> readClock(QByteArrayView text)
{
    const qsizetype colon = text.indexOf(':');
    if (colon < 1) {
        return std::nullopt;
    }
    const std::optional<int> hours = readSmall(text.first(colon), 1, 2);
    const std::optional<int> minutes = readSmall(text.sliced(colon + 1), 2, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    return QTime(*hours, *minutes);
}

QDateTime inYearBeforeNow(int month, int day, QTime time, const QDateTime& now)
{
    // Compared as plain wall-clock values: the listing names no zone, and neither should the test.
    const QDateTime limit = QDateTime(now.date(), now.time(), Qt::UTC).addDays(1);
    const int thisYear = now.date().year();
    // Eight years back always reaches a leap year, so that a listed 29 February finds its year.
    for (int year = thisYear; year > thisYear - 8; --year) {
        const QDate date(year, month, day);
        if (date.isValid() && QDateTime(date, time, Qt::UTC) <= limit) {
            return QDateTime(date, time);
        }
    }
    return {};
}

bool isUnixMode(QByteArrayView text)
{
    static constexpr QByteArrayView kinds("-dlbcpsD");
    static constexpr QByteArrayView rights("rwxsStTlL-");
    if (text.size() < 10 || !kinds.contains(text[0])) {
        return false;
    }
    for (qsizetype i = 1; i < 10; ++i) {
        if (!rights.contains(text[i])) {
            return false;
        }
    }
    return true;
}

// drwxr-xr-x   2 owner group   4096 Mar 05 12:00 name
// The owner, the group and the link count vary between servers (numbers, missing columns), so the
// line is anchored on its date instead: a month name between a size and a day, then a time or a year.
std::optional<ListEntry> parseUnixLine(QByteArrayView line, const std::vector<Token>& tokens, const QDateTime& now)
{
    if (!isUnixMode(tokens[0].text)) {
        return std::nullopt;
    }
    for (std::size_t i = 2; i + 3 < tokens.size(); ++i) {
        const std::optional<int> month = monthNumber(tokens[i].text);
        const std::optional<std::int64_t> size = month ? readCount(tokens[i - 1].text) : std::nullopt;
        const std::optional<int> day = size ? readSmall(tokens[i + 1].text, 1, 2) : std::nullopt;
        if (!day || *day < 1 || *day > 31) {
            continue;
        }
        const QByteArrayView when = tokens[i + 2].text;
        QDateTime modified;
        if (const std::optional<QTime> clock = readClock(when)) {
            modified = inYearBeforeNow(*month, *day, *clock, now);
        } else if (const std::optional<int> year = readSmall(when, 4, 4)) {
            modified = QDateTime(QDate(*year, *month, *day), QTime(0, 0));
        }
        if (!modified.isValid()) {
            continue;
        }
        ListEntry entry;
        entry.name = line.sliced(tokens[i + 3].start).toByteArray();
        entry.size = *size;
        entry.modified = modified;
        switch (tokens[0].text[0]) {
        case 'd':
            entry.kind = EntryKind::Folder;
            break;
        case 'l': {
            entry.kind = EntryKind::SymbolicLink;
            const qsizetype arrow = entry.name.indexOf(" -> ");
            if (arrow > 0) {
                entry.name.truncate(arrow);
            }
            break;
        }
        default:
            entry.kind = EntryKind::File;
        }
        return entry;
    }
    return std::nullopt;
}

// "01-16-02" or "01/16/2002": month, day and year; a two-digit year is of 1970 to 2069.
std::optional<QDate> readDosDate(QByteArrayView date)
{
    if (date.size() != 8 && date.size() != 10) {
        return std::nullopt;
    }
    const char separator = date[2];
    if ((separator != '-' && separator != '/') || date[5] != separator) {
        return std::nullopt;
    }
    const std::optional<int> month = readSmall(date.first(2), 2, 2);
    const std::optional<int> day = readSmall(date.sliced(3, 2), 2, 2);
    std::optional<int> year = readSmall(date.sliced(6), 2, 4);
    if (!month || !day || !year) {
        return std::nullopt;
    }
    if (date.size() == 8) {
        // IIS prints two-digit years by default; it came out in the 1990s, so 70 to 99 are 19xx.
        *year += *year < 70 ? 2000 : 1900;
    }
    return QDate(*year, *month, *day);
}

// "11:14AM", "11:14 PM" or "23:14", from tokens[next] on; next moves past what was read.
std::optional<QTime> readDosClock(const std::vector<Token>& tokens, std::size_t& next)
{
    QByteArrayView clockText = tokens[next++].text;
    QByteArrayView half;
    if (clockText.size() > 2 && (clockText.endsWith("AM") || clockText.endsWith("PM") || clockText.endsWith("am") ||
                                 clockText.endsWith("pm"))) {
        half = clockText.last(2);
        clockText.chop(2);
    } else if (equalsIgnoreCase(tokens[next].text, "AM") || equalsIgnoreCase(tokens[next].text, "PM")) {
        half = tokens[next++].text;
    }
    std::optional<QTime> clock = readClock(clockText);
    if (!clock || half.isEmpty()) {
        return clock;
    }
    const int hour = clock->hour();
    if (hour < 1 || hour > 12) {
        return std::nullopt;
    }
    const bool afternoon = equalsIgnoreCase(half, "PM");
    return QTime((hour % 12) + (afternoon ? 12 : 0), clock->minute());
}

// 01-16-02  11:14AM       <DIR>          name
// 01-16-2002  23:14             1,234 name
std::optional<ListEntry> parseDosLine(QByteArrayView line, const std::vector<Token>& tokens)
{
    if (tokens.size() < 4) {
        return std::nullopt;
    }
    const std::optional<QDate> date = readDosDate(tokens[0].text);
    if (!date) {
        return std::nullopt;
    }
    std::size_t next = 1;
    const std::optional<QTime> clock = readDosClock(tokens, next);
    if (!clock || next + 1 >= tokens.size()) {
        return std::nullopt;
    }

    ListEntry entry;
    const QByteArrayView sizeOrDir = tokens[next].text;
    if (equalsIgnoreCase(sizeOrDir, "<DIR>")) {
        entry.kind = EntryKind::Folder;
    } else if (const std::optional<std::int64_t> size = readCount(sizeOrDir, true)) {
        entry.size = *size;
    } else {
        return std::nullopt;
    }
    entry.modified = QDateTime(*date, *clock);
    if (!entry.modified.isValid()) {
        return std::nullopt;
    }
    entry.name = line.sliced(tokens[next + 1].start).toByteArray();
    return entry;
}

} // namespace

QList<ListEntry> parseListing(QByteArrayView text, const QDateTime& now)
{
    QList<ListEntry> entries;
    while (!text.isEmpty()) {
        const qsizetype end = text.indexOf('\n');
        QByteArrayView line = end < 0 ? text : text.first(end);
        text = end < 0 ? QByteArrayView() : text.sliced(end + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        const std::vector<Token> tokens = tokenize(line);
        if (tokens.empty()) {
            continue;
        }
        std::optional<ListEntry> entry = parseUnixLine(line, tokens, now);
        if (!entry) {
            entry = parseDosLine(line, tokens);
        }
        if (entry) {
            entries.append(std::move(*entry));
        }
    }
    return entries;
}

} // namespace au::net
