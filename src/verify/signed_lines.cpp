#include "verify/signed_lines.h"

#include "common/error.h"

#include <QString>

#include <algorithm>

namespace au::verify::detail {

namespace {

constexpr QByteArrayView kFormatKind = "format";
constexpr qsizetype kMaxKindBytes = 32;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isBlankLine(QByteArrayView line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

} // namespace

QList<SignedLine> signedLines(QByteArrayView text)
{
    QList<SignedLine> lines;
    qsizetype start = 0;
    int number = 0;
    while (start < text.size()) {
        ++number;
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) {
            end = text.size();
        }
        QByteArrayView line = text.sliced(start, end - start);
        start = end + 1;
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (isBlankLine(line)) {
            continue;
        }
        const bool escaped = line.startsWith('\\');
        lines.append({number, escaped ? line.sliced(1) : line, escaped, line});
    }
    return lines;
}

std::optional<QByteArrayView> kindOf(QByteArrayView line)
{
    qsizetype end = line.indexOf(' ');
    if (end < 0) {
        end = line.size();
    }
    const QByteArrayView kind = line.first(end);
    const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; };
    if (kind.isEmpty() || kind.size() > kMaxKindBytes || kind.front() < 'a' || kind.front() > 'z' ||
        !std::all_of(kind.begin(), kind.end(), allowed)) {
        return std::nullopt;
    }
    return kind;
}

int formatOf(const QList<SignedLine>& lines, QByteArrayView fileName, int readable)
{
    int format = 0;
    for (const SignedLine& line : lines) {
        if (line.escaped || kindOf(line.text) != kFormatKind) {
            continue;
        }
        const QByteArrayView digits = line.text.sliced(std::min(line.text.size(), kFormatKind.size() + 1));
        const bool number = line.text.size() > kFormatKind.size() && line.text[kFormatKind.size()] == ' ' &&
                            !digits.isEmpty() && digits.size() <= 9 && digits.front() != '0' &&
                            std::all_of(digits.begin(), digits.end(), isDigit);
        if (!number || format != 0) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "Line %1 of %2 is not the one line \"format <number>\" a file may have")
                                    .arg(line.number)
                                    .arg(QString::fromLatin1(fileName.toByteArray())));
        }
        format = digits.toInt();
    }
    if (format > readable) {
        throw VerifyFailure(reason::kSigFormat,
                            AU_TR("verify", "%1 of the signed release is written in format %2, and this updater reads "
                                            "only format %3 and older. Nothing was changed; update the updater "
                                            "(autoupdate) to a newer version, then check again.")
                                .arg(QString::fromLatin1(fileName.toByteArray()))
                                .arg(format)
                                .arg(readable));
    }
    return format == 0 ? 1 : format;
}

} // namespace au::verify::detail
