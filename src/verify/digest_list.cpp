#include "verify/digest_list.h"

#include "common/error.h"
#include "verify/path_escape.h"

#include <QString>

#include <algorithm>

namespace au::verify {

namespace {

using detail::escaped;
using detail::needsEscape;
using detail::unescaped;
using detail::withoutDotSlash;

constexpr qsizetype kHexDigits = 64;

bool isBlankLine(QByteArrayView line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

struct Line {
    Digest digest{};
    QByteArray path;
};

std::optional<Line> parseLine(QByteArrayView line)
{
    const bool isEscaped = line.startsWith('\\');
    if (isEscaped) {
        line = line.sliced(1);
    }
    if (line.size() < kHexDigits + 3 || line[kHexDigits] != ' ' ||
        (line[kHexDigits + 1] != ' ' && line[kHexDigits + 1] != '*')) {
        return std::nullopt;
    }
    const auto digest = digestFromHex(line.first(kHexDigits));
    if (!digest) {
        return std::nullopt;
    }
    const QByteArrayView name = line.sliced(kHexDigits + 2);
    std::optional<QByteArray> path = isEscaped ? unescaped(name) : std::optional<QByteArray>(name.toByteArray());
    if (!path) {
        return std::nullopt;
    }
    QByteArray relative = withoutDotSlash(*path).toByteArray();
    if (relative.isEmpty()) {
        return std::nullopt;
    }
    return Line{*digest, std::move(relative)};
}

} // namespace

DigestList DigestList::parse(QByteArrayView sha256sums)
{
    DigestList list;
    qsizetype start = 0;
    int number = 0;
    while (start < sha256sums.size()) {
        ++number;
        qsizetype end = sha256sums.indexOf('\n', start);
        if (end < 0) {
            end = sha256sums.size();
        }
        QByteArrayView text = sha256sums.sliced(start, end - start);
        start = end + 1;
        if (text.endsWith('\r')) {
            text.chop(1);
        }
        if (isBlankLine(text)) {
            continue;
        }
        const std::optional<Line> line = parseLine(text);
        if (!line) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "Line %1 of the digest list is not a sha256sum line").arg(number));
        }
        const auto [it, inserted] = list.m_entries.emplace(line->path, line->digest);
        if (!inserted && it->second != line->digest) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "Line %1 of the digest list gives a second, different digest for a "
                                                "listed file")
                                    .arg(number));
        }
    }
    return list;
}

std::optional<Digest> DigestList::find(QByteArrayView path) const
{
    const auto it = m_entries.find(path);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

QByteArray DigestList::format() const
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_entries.size()) * (kHexDigits + 40));
    for (const auto& [path, digest] : m_entries) {
        if (needsEscape(path)) {
            out += '\\' + digestToHex(digest) + "  " + escaped(path) + '\n';
        } else {
            out += digestToHex(digest) + "  " + path + '\n';
        }
    }
    return out;
}

void DigestList::set(QByteArrayView path, const Digest& digest)
{
    const QByteArrayView relative = withoutDotSlash(path);
    if (relative.isEmpty()) {
        throw VerifyFailure(reason::kSigList, AU_TR("verify", "An empty path cannot be listed in a digest list"));
    }
    m_entries.insert_or_assign(relative.toByteArray(), digest);
}

QList<QByteArray> DigestList::paths() const
{
    QList<QByteArray> out;
    out.reserve(size());
    for (const auto& entry : m_entries) {
        out.append(entry.first);
    }
    return out;
}

} // namespace au::verify
