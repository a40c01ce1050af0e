#include "verify/program_list.h"

#include "common/error.h"
#include "verify/path_escape.h"
#include "verify/release_index.h"
#include "verify/signed_lines.h"

#include <QString>

#include <algorithm>

namespace au::verify {

namespace {

constexpr QByteArrayView kProgramKeyword = "program ";

[[noreturn]] void badLine(int number, const Message& why)
{
    throw VerifyFailure(reason::kSigList,
                        AU_TR("verify", "Line %1 of the program list PROGRAMS %2").arg(number).arg(why));
}

} // namespace

ProgramList ProgramList::parse(QByteArrayView text)
{
    if (text.size() > kMaxReleaseIndexBytes) {
        throw VerifyFailure(reason::kSigList,
                            AU_TR("verify", "The program list PROGRAMS has %1 bytes, more than the %2 it may have")
                                .arg(text.size())
                                .arg(kMaxReleaseIndexBytes));
    }
    const QList<detail::SignedLine> lines = detail::signedLines(text);
    (void)detail::formatOf(lines, kPath, kFormat);
    ProgramList list;
    for (const detail::SignedLine& line : lines) {
        const std::optional<QByteArrayView> kind = detail::kindOf(line.text);
        if (kind == kProgramKeyword.chopped(1)) {
            const QByteArrayView name = line.text.sliced(std::min(line.text.size(), kProgramKeyword.size()));
            const std::optional<QByteArray> path =
                line.escaped ? detail::unescaped(name) : std::optional<QByteArray>(name.toByteArray());
            if (!path || detail::withoutDotSlash(*path).isEmpty()) {
                badLine(line.number, AU_TR("verify", "is not \"program <path>\""));
            }
            list.m_paths.insert(detail::withoutDotSlash(*path).toByteArray());
        } else if (kind) {
            list.m_laterLines.append(line.written.toByteArray());
        } else {
            badLine(line.number, AU_TR("verify", "is neither a program line nor any other kind of line"));
        }
    }
    return list;
}

QByteArray ProgramList::format() const
{
    QByteArray out;
    for (const QByteArray& path : m_paths) {
        if (detail::needsEscape(path)) {
            out += '\\' + kProgramKeyword.toByteArray() + detail::escaped(path) + '\n';
        } else {
            out += kProgramKeyword.toByteArray() + path + '\n';
        }
    }
    for (const QByteArray& line : m_laterLines) {
        out += line + '\n';
    }
    return out;
}

void ProgramList::add(QByteArrayView path)
{
    const QByteArrayView relative = detail::withoutDotSlash(path);
    if (relative.isEmpty()) {
        throw VerifyFailure(reason::kSigList, AU_TR("verify", "A program list names only files with a path"));
    }
    m_paths.insert(relative.toByteArray());
}

bool ProgramList::contains(QByteArrayView path) const
{
    return m_paths.find(path) != m_paths.end();
}

QList<QByteArray> ProgramList::paths() const
{
    QList<QByteArray> out;
    for (const QByteArray& path : m_paths) {
        out.append(path);
    }
    return out;
}

} // namespace au::verify
