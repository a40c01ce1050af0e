/*
 * Decides where a release's files land at a site and which of those places are closed to a
 * release, and converts manifests and release notes between bytes and usable form. The functions
 * keep no state, so each result rests on the arguments alone. Site file checks work on installed
 * paths, so a signed path goes through installedPathOf before siteFileOf, and siteFileRefusal
 * words the outcome. Manifests are parsed into ManifestLine values, which can be filtered and
 * turned back into text with fresh section numbers.
 */
#include "release_rules.h"

#include "common/error.h"
#include "common/gbk_text.h"
#include "settings/ini_format.h"
#include "verify/row_path.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>

namespace au::publish {

namespace {

constexpr QByteArrayView kBom = "\xEF\xBB\xBF";

bool isAscii(QByteArrayView bytes)
{
    // Where plain char is signed, a byte such as 0xC4 is negative and would pass as below 0x80
    // without the cast.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

QByteArray installedPathOf(QByteArrayView signedPath)
{
    // The prefix matches in any letter case, so "BIN/prog.exe" becomes "prog.exe". A bare "bin/"
    // has nothing after the prefix and stays whole, so the result is not empty for it.
    if (signedPath.size() > 4 && gbkEqualsIgnoreCase(signedPath.first(4), "bin/")) {
        return signedPath.sliced(4).toByteArray();
    }
    return signedPath.toByteArray();
}

SiteFile siteFileOf(QByteArrayView installedPath)
{
    const QByteArray path = gbkFoldCase(installedPath);
    const qsizetype slash = path.indexOf('/');
    const QByteArray top = slash < 0 ? path : path.first(slash);
    // The slash is required: "Update/x" is inside the staging folder, while a top-level file
    // called "update" is an ordinary file.
    if (top == "update" && slash >= 0) {
        return SiteFile::State;
    }
    // Tested on the first path component, before deeper paths are let through, so files inside a
    // folder with this prefix count as state too.
    if (top.startsWith(".autoupdate")) {
        return SiteFile::State;
    }
    // The remaining names matter at the top only. "sub/autoupdate.ini" is an ordinary file, and so
    // is "bin/autoupdate.ini" if the caller has not yet mapped it with installedPathOf.
    if (slash >= 0) {
        return SiteFile::None;
    }
    if (top.startsWith("autoupdate.log") || top == "version.ini") {
        return SiteFile::State;
    }
    if (top == "davazire.inf" || top == "autoupdate.ini") {
        return SiteFile::Settings;
    }
    return SiteFile::None;
}

// A kind other than Settings gets the State wording, so callers must rule out None first.
QString siteFileRefusal(const QString& shownFile, QByteArrayView installedPath, SiteFile kind)
{
    const QString where = decodeGbk(installedPath);
    if (kind == SiteFile::Settings) {
        return QStringLiteral("%1 would land on %2, a site's own settings, which hold its update server, product "
                              "folder, database, Sys_name and public_key. Leave it out of the release; if the release "
                              "means to ship it, give --ship-site-settings: sites then keep their own values and "
                              "take only the keys they lack")
            .arg(shownFile, where);
    }
    return QStringLiteral("%1 would land on %2, which is the updater's own state at every site (its log, its "
                          "lock, journal and records, the staging folder Update/, the check's version.ini); no "
                          "release may ship it. Leave it out of the release, or rename it")
        .arg(shownFile, where);
}

QByteArray ManifestLine::signedPath() const
{
    return verify::rowPathOf(name, type).path;
}

std::vector<ManifestLine> readManifestLines(QByteArrayView text)
{
    std::vector<ManifestLine> lines;
    const IniDocument manifest = IniDocument::parse(text);
    for (const QByteArray& section : manifest.sectionNames()) {
        const std::optional<QByteArray> name = manifest.value(section, "Name");
        if (!name || name->isEmpty()) {
            continue;
        }
        // An absent type, Size or Date becomes empty, so after a rewrite the key is present with
        // an empty value.
        lines.push_back({*name, manifest.value(section, "type").value_or(QByteArray()),
                         manifest.value(section, "Size").value_or(QByteArray()),
                         manifest.value(section, "Date").value_or(QByteArray())});
    }
    return lines;
}

QByteArray manifestTextOf(const std::vector<ManifestLine>& lines)
{
    QByteArray text;
    int number = 0;
    for (const ManifestLine& line : lines) {
        // Numbers come from the position, not from the old section names: when the second of three
        // lines is dropped, the old file3 is written as file2.
        const QByteArray section = "file" + QByteArray::number(++number);
        text = iniWithValue(text, section, "Name", line.name);
        text = iniWithValue(text, section, "type", line.type);
        text = iniWithValue(text, section, "Size", line.size);
        text = iniWithValue(text, section, "Date", line.date);
    }
    return text;
}

QByteArray notesInGbk(QByteArrayView notes, const QString& shownAs)
{
    const bool bom = notes.startsWith(kBom);
    const QByteArrayView body = bom ? notes.sliced(kBom.size()) : notes;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    // A failed UTF-8 decode is what marks the notes as GBK. The bytes returned here have already
    // lost a leading byte order mark.
    if (utf8.hasError() || (isAscii(body) && !bom)) {
        return body.toByteArray(); // GBK already, or plain ASCII, which GBK is too
    }
    QByteArray gbk;
    int line = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is taken as one character, so U+1F600 is encoded and reported whole
        // instead of as two halves.
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QStringView character = QStringView(text).sliced(i, length);
        // A new encoder for each character ties hasError to that character, which lets the message
        // name it and its line.
        QStringEncoder encoder("GBK", QStringEncoder::Flag::Stateless);
        const QByteArray encoded = encoder.encode(character);
        // Decoding the bytes again also catches a character that was replaced by another without
        // an error being flagged.
        if (encoder.hasError() || decodeGbk(encoded) != character) {
            throw Failure(QStringLiteral("The release notes %1 hold \"%2\" (U+%3) on line %4, which the GBK text "
                                         "sites show cannot hold; write it otherwise and release again")
                              .arg(shownAs, character.toString())
                              .arg(QString::number(character.toString().toUcs4().value(0), 16)
                                       .toUpper()
                                       .rightJustified(4, QLatin1Char('0')))
                              .arg(line));
        }
        // Counted after the check, so a newline belongs to the line it ends; CRLF counts once.
        line += character == u"\n" ? 1 : 0;
        gbk += encoded;
        i += length - 1;
    }
    return gbk;
}

} // namespace au::publish
