/*
 * Parses settings text into sections and entries, and sets a single value by splicing it into the
 * original bytes. Both paths cut the content with splitLines and test each line with headerName
 * first and keyLine second, so a write changes the same line that a read takes its value from. A
 * line that is neither is skipped by the parser and kept by the writer. Entries hold raw values;
 * value and valueIn pass them through iniReadableValue when asked.
 */
#include "settings/ini_format.h"

#include "common/gbk_text.h"

#include <QHash>

namespace au {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

QByteArrayView trimmed(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin);
}

// One line of the file: [begin, end) is its text without the terminator, next is where the next
// line starts (the content's size after the last one).
struct Line {
    qsizetype begin = 0;
    qsizetype end = 0;
    qsizetype next = 0;
};

// For "a\r\nb" the lines are begin 0, end 1, next 3 and begin 3, end 4, next 4. A final line feed
// does not start another, empty line, and empty content has no lines.
QList<Line> splitLines(QByteArrayView content)
{
    QList<Line> lines;
    qsizetype pos = 0;
    while (pos < content.size()) {
        const qsizetype lf = content.indexOf('\n', pos);
        Line line;
        line.begin = pos;
        line.next = lf < 0 ? content.size() : lf + 1;
        line.end = lf < 0 ? content.size() : lf;
        // next still points past the line feed, so the bytes from end to next are the terminator,
        // which iniWithValue copies unchanged.
        if (line.end > line.begin && content[line.end - 1] == '\r') {
            --line.end;
        }
        lines.append(line);
        pos = line.next;
    }
    return lines;
}

// The name of a section header line, or nothing when the line is not a header.
std::optional<QByteArrayView> headerName(QByteArrayView line)
{
    const QByteArrayView text = trimmed(line);
    if (text.isEmpty() || text[0] != '[') {
        return std::nullopt;
    }
    // A header without its closing bracket still counts, with the rest of the line as its name.
    // Text after the bracket is ignored: "[ab] x" names "ab".
    const qsizetype close = text.indexOf(']');
    const QByteArrayView inner = close < 0 ? text.sliced(1) : text.sliced(1, close - 1);
    return trimmed(inner);
}

struct KeyLine {
    QByteArrayView key;
    QByteArrayView value;
};

// The first "=" divides the line, so "a = b=c" gives the key "a" and the value " b=c", its blank
// included.
std::optional<KeyLine> keyLine(QByteArrayView line)
{
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) {
        return std::nullopt;
    }
    return KeyLine{trimmed(line.first(eq)), line.sliced(eq + 1)};
}

// One CRLF anywhere decides for CRLF, even in a file of mixed endings. Content without a line
// break, empty content included, gets CRLF too.
QByteArrayView lineEnding(QByteArrayView content)
{
    if (content.contains(QByteArrayView("\r\n")) || !content.contains('\n')) {
        return "\r\n";
    }
    return "\n";
}

} // namespace

IniDocument IniDocument::parse(QByteArrayView content)
{
    IniDocument doc;
    Section* current = nullptr;
    int number = 0;
    for (const Line& l : splitLines(content)) {
        ++number;
        const QByteArrayView line = content.sliced(l.begin, l.end - l.begin);
        if (const auto name = headerName(line)) {
            doc.m_sections.append(Section{name->toByteArray(), {}});
            // Appending the next section may move the list's elements, so this pointer is good
            // only until then, and each append is followed by setting it anew.
            current = &doc.m_sections.last();
            continue;
        }
        if (current == nullptr) {
            continue; // keys above the first header belong to no section
        }
        if (const auto kv = keyLine(line)) {
            current->entries.append(Entry{kv->key.toByteArray(), kv->value.toByteArray(), number});
        }
    }
    return doc;
}

// When the first section of that name lacks the key, the answer is null even if a later section of
// the same name has it.
const IniDocument::Entry* IniDocument::entry(QByteArrayView section, QByteArrayView key) const
{
    for (const Section& s : m_sections) {
        if (gbkEqualsIgnoreCase(s.name, section)) {
            return entryIn(s, key); // only the first section of a name is read
        }
    }
    return nullptr;
}

const IniDocument::Entry* IniDocument::entryIn(const Section& section, QByteArrayView key)
{
    for (const Entry& e : section.entries) {
        if (gbkEqualsIgnoreCase(e.key, key)) {
            return &e;
        }
    }
    return nullptr;
}

std::optional<QByteArray> IniDocument::valueIn(const Section& section, QByteArrayView key)
{
    const Entry* found = entryIn(section, key);
    return found != nullptr ? std::optional<QByteArray>(iniReadableValue(found->value)) : std::nullopt;
}

// Sections "A", "B", "a" give the first, the second and the first again. The pointers lead into
// m_sections, so the document must outlive the list.
QList<const IniDocument::Section*> IniDocument::sectionsAsRead() const
{
    QHash<QByteArray, const Section*> first;
    first.reserve(m_sections.size());
    QList<const Section*> read;
    read.reserve(m_sections.size());
    for (const Section& s : m_sections) {
        // The reference is to the map's own slot, null for a name not met before, so filling it
        // records the first section for later duplicates.
        const Section*& reader = first[gbkFoldCase(s.name)];
        if (reader == nullptr) {
            reader = &s;
        }
        read.append(reader);
    }
    return read;
}

std::optional<QByteArray> IniDocument::value(QByteArrayView section, QByteArrayView key) const
{
    const Entry* found = entry(section, key);
    return found != nullptr ? std::optional<QByteArray>(iniReadableValue(found->value)) : std::nullopt;
}

QByteArray iniReadableValue(QByteArrayView raw)
{
    QByteArrayView text = trimmed(raw);
    // The length test keeps a lone quotation mark from counting as both ends. Blanks inside the
    // marks survive, as trimming came before.
    if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0]) {
        text = text.sliced(1, text.size() - 2);
    }
    if (text.size() > kMaxValueBytes) {
        qsizetype cut = 0;
        // The cut advances by whole characters from the start, because a trailing byte cannot be
        // told from its value alone. With 2046 single bytes before a two-byte character, the next
        // step would reach 2048, so the cut stays at 2046.
        while (cut < kMaxValueBytes) {
            const qsizetype step = isGbkLeadByte(text[cut]) ? 2 : 1;
            if (cut + step > kMaxValueBytes) {
                break;
            }
            cut += step;
        }
        text = text.first(cut);
    }
    return text.toByteArray();
}

QList<QByteArray> IniDocument::sectionNames(qsizetype bufferBytes) const
{
    QList<QByteArray> names;
    // With names "ab" and "cd" the count goes 1, 4, 7, so a buffer of 6 bytes holds only "ab". The
    // list ends at the first name that does not fit, even if a shorter one follows.
    qsizetype used = 1; // the terminator that ends the list
    for (const Section& section : m_sections) {
        used += section.name.size() + 1;
        if (used > bufferBytes) {
            break;
        }
        names.append(section.name);
    }
    return names;
}

QList<QByteArray> iniSectionNames(QByteArrayView content, qsizetype bufferBytes)
{
    return IniDocument::parse(content).sectionNames(bufferBytes);
}

// value is written as given, so outer blanks or an enclosing pair of quotation marks are gone when
// it is read back.
QByteArray iniWithValue(QByteArrayView content, QByteArrayView section, QByteArrayView key, QByteArrayView value)
{
    const QList<Line> lines = splitLines(content);
    const QByteArrayView eol = lineEnding(content);

    qsizetype sectionLine = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto name = headerName(content.sliced(lines[i].begin, lines[i].end - lines[i].begin));
        if (name && gbkEqualsIgnoreCase(*name, section)) {
            sectionLine = i;
            break;
        }
    }

    QByteArray result;
    result.reserve(content.size() + section.size() + key.size() + value.size() + 8);

    if (sectionLine < 0) {
        result.append(content);
        // Without this the new header would be joined to an unfinished last line and would not be
        // seen as a header.
        if (!content.isEmpty() && content.back() != '\n') {
            result.append(eol);
        }
        result.append('[').append(section).append(']').append(eol);
        result.append(key).append('=').append(value).append(eol);
        return result;
    }

    // Find the key in the section, and the last non-blank line of the section for an append.
    qsizetype keyIndex = -1;
    // Starting at the header itself puts the first key of an empty section directly below it.
    qsizetype lastContent = sectionLine;
    for (qsizetype i = sectionLine + 1; i < lines.size(); ++i) {
        const QByteArrayView line = content.sliced(lines[i].begin, lines[i].end - lines[i].begin);
        if (headerName(line)) {
            break;
        }
        if (!trimmed(line).isEmpty()) {
            lastContent = i;
        }
        if (const auto kv = keyLine(line); kv && keyIndex < 0 && gbkEqualsIgnoreCase(kv->key, key)) {
            keyIndex = i;
        }
    }

    if (keyIndex >= 0) {
        const Line& l = lines[keyIndex];
        // The key keeps the file's spelling, not the caller's, but loses the blanks around it: "
        // Key = old" becomes "Key=new".
        const QByteArrayView written = keyLine(content.sliced(l.begin, l.end - l.begin))->key;
        result.append(content.first(l.begin));
        result.append(written).append('=').append(value);
        result.append(content.sliced(l.end)); // the line's own terminator and everything after it
        return result;
    }

    // The new line goes before the blank lines that close the section. Adding y=2 to section a of
    // "[a]\nx=1\n\n[b]\n" splits the content at byte 8, which leaves the blank line between y=2
    // and [b].
    const Line& after = lines[lastContent];
    result.append(content.first(after.next));
    if (content[after.next - 1] != '\n') { // the section's last line ends the file without a terminator
        result.append(eol);
    }
    result.append(key).append('=').append(value).append(eol);
    result.append(content.sliced(after.next));
    return result;
}

} // namespace au
