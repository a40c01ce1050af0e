#include "verify/release_index.h"

#include "common/error.h"
#include "verify/path_escape.h"
#include "verify/signed_lines.h"

#include <QString>

#include <algorithm>

namespace au::verify {

namespace {

constexpr QByteArrayView kSizeKeyword = "size ";
constexpr QByteArrayView kPatchKeyword = "patch ";
constexpr qsizetype kHexDigits = 64;
constexpr qsizetype kMaxSizeDigits = 13; // kMaxSignedFileBytes has 13 digits

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A plain decimal number: digits only, no sign, no leading zero but in "0" itself.
std::optional<std::int64_t> sizeOf(QByteArrayView digits)
{
    if (digits.isEmpty() || digits.size() > kMaxSizeDigits || !std::all_of(digits.begin(), digits.end(), isDigit) ||
        (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    const std::int64_t value = digits.toLongLong();
    if (value > ReleaseIndex::kMaxSignedFileBytes) {
        return std::nullopt;
    }
    return value;
}

std::optional<QByteArray> pathOf(QByteArrayView name, bool isEscaped)
{
    std::optional<QByteArray> path =
        isEscaped ? detail::unescaped(name) : std::optional<QByteArray>(name.toByteArray());
    if (!path) {
        return std::nullopt;
    }
    QByteArray relative = detail::withoutDotSlash(*path).toByteArray();
    if (relative.isEmpty()) {
        return std::nullopt;
    }
    return relative;
}

QByteArray lineFor(QByteArrayView keyword, QByteArrayView value, QByteArrayView path)
{
    if (detail::needsEscape(path)) {
        return '\\' + keyword.toByteArray() + value + ' ' + detail::escaped(path) + '\n';
    }
    return keyword.toByteArray() + value + ' ' + path + '\n';
}

[[noreturn]] void badLine(int number, const Message& why)
{
    throw VerifyFailure(reason::kSigList,
                        AU_TR("verify", "Line %1 of the release index RELEASE %2").arg(number).arg(why));
}

} // namespace

ReleaseIndex ReleaseIndex::parse(QByteArrayView text)
{
    if (text.size() > kMaxReleaseIndexBytes) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("verify", "The release index RELEASE has %1 bytes, more than the %2 a release index "
                                            "may have")
                                .arg(text.size())
                                .arg(kMaxReleaseIndexBytes));
    }
    const QList<detail::SignedLine> lines = detail::signedLines(text);
    (void)detail::formatOf(lines, "RELEASE", kFormat);
    ReleaseIndex index;
    for (const detail::SignedLine& signedLine : lines) {
        QByteArrayView line = signedLine.text;
        const int number = signedLine.number;
        const bool isEscaped = signedLine.escaped;
        const std::optional<QByteArrayView> kind = detail::kindOf(line);
        if (kind == kSizeKeyword.chopped(1)) {
            line = line.sliced(std::min(line.size(), kSizeKeyword.size()));
            const qsizetype space = line.indexOf(' ');
            const std::optional<std::int64_t> bytes = space > 0 ? sizeOf(line.first(space)) : std::nullopt;
            const std::optional<QByteArray> path = space > 0 ? pathOf(line.sliced(space + 1), isEscaped) : std::nullopt;
            if (!bytes || !path) {
                badLine(number, AU_TR("verify", "is not \"size <bytes> <path>\" with a size of at most %1 bytes")
                                    .arg(kMaxSignedFileBytes));
            }
            const auto [it, inserted] = index.m_sizes.emplace(*path, *bytes);
            if (!inserted && it->second != *bytes) {
                badLine(number, AU_TR("verify", "gives a second, different size for a file"));
            }
        } else if (kind == kPatchKeyword.chopped(1)) {
            line = line.sliced(std::min(line.size(), kPatchKeyword.size()));
            const std::optional<Digest> base = line.size() > kHexDigits + 1 && line[kHexDigits] == ' '
                                                   ? digestFromHex(line.first(kHexDigits))
                                                   : std::nullopt;
            const std::optional<QByteArray> target =
                base ? pathOf(line.sliced(kHexDigits + 1), isEscaped) : std::nullopt;
            if (!base || !target) {
                badLine(number, AU_TR("verify", "is not \"patch <base sha256> <path>\""));
            }
            index.m_patches.emplace(*target, *base);
        } else if (kind) {
            // A kind of line added after this updater was written: kept and ignored.
            index.m_laterLines.append(signedLine.written.toByteArray());
        } else {
            badLine(number, AU_TR("verify", "is neither a size nor a patch line, nor any other kind of line"));
        }
    }
    return index;
}

QByteArray ReleaseIndex::format() const
{
    QByteArray out;
    for (const auto& [path, bytes] : m_sizes) {
        out += lineFor(kSizeKeyword, QByteArray::number(static_cast<qlonglong>(bytes)), path);
    }
    for (const auto& [target, base] : m_patches) {
        out += lineFor(kPatchKeyword, digestToHex(base), target);
    }
    for (const QByteArray& line : m_laterLines) {
        out += line + '\n';
    }
    return out;
}

void ReleaseIndex::setSize(QByteArrayView path, std::int64_t bytes)
{
    const QByteArrayView relative = detail::withoutDotSlash(path);
    if (relative.isEmpty() || bytes < 0 || bytes > kMaxSignedFileBytes) {
        throw VerifyFailure(
            reason::kSigList,
            AU_TR("verify", "A release index lists only named files of 0 to %1 bytes").arg(kMaxSignedFileBytes));
    }
    m_sizes.insert_or_assign(relative.toByteArray(), bytes);
}

void ReleaseIndex::addPatch(QByteArrayView target, const Digest& base)
{
    const QByteArrayView relative = detail::withoutDotSlash(target);
    if (relative.isEmpty()) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("verify", "A patch in a release index needs the path of the file it makes"));
    }
    m_patches.emplace(relative.toByteArray(), base);
}

std::optional<std::int64_t> ReleaseIndex::size(QByteArrayView path) const
{
    const auto it = m_sizes.find(path);
    if (it == m_sizes.end()) {
        return std::nullopt;
    }
    return it->second;
}

QList<QByteArray> ReleaseIndex::sizedPaths() const
{
    QList<QByteArray> out;
    out.reserve(static_cast<qsizetype>(m_sizes.size()));
    for (const auto& entry : m_sizes) {
        out.append(entry.first);
    }
    return out;
}

QList<ReleasePatch> ReleaseIndex::patches() const
{
    QList<ReleasePatch> out;
    out.reserve(static_cast<qsizetype>(m_patches.size()));
    for (const auto& [target, base] : m_patches) {
        out.append({target, base, patchPathOf(target, base)});
    }
    return out;
}

QByteArray ReleaseIndex::patchPathOf(QByteArrayView target, const Digest& base)
{
    return target.toByteArray() + kPatchInfix + digestToHex(base).first(kPatchBaseDigits) + kPatchSuffix;
}

} // namespace au::verify
