#include "update/staged_part.h"

#include "common/error.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace au {

StagedPart::StagedPart(const platform::Folder& installation, const QByteArray& targetName, const PartRecord& wanted)
    : m_installation(installation)
    , m_target(targetName)
    , m_part(targetName + kPartSuffix)
    , m_record(targetName + kRecordSuffix)
    , m_wanted(wanted)
{
}

std::int64_t StagedPart::resumableLength() const
{
    const platform::EntryInfo part = m_installation.entry(m_part);
    if (part.kind != platform::EntryInfo::Kind::File || part.size <= 0) {
        return 0;
    }
    QByteArray text(kMaxPartRecordSize + 1, Qt::Uninitialized);
    try {
        const platform::UniqueFd fd = m_installation.openFile(m_record, O_RDONLY | O_NONBLOCK);
        if (platform::infoOf(fd.get()).kind != platform::EntryInfo::Kind::File) {
            return 0;
        }
        const ssize_t got = ::read(fd.get(), text.data(), static_cast<size_t>(text.size()));
        if (got < 0) {
            return 0;
        }
        text.truncate(got);
    } catch (const platform::PathFailure&) {
        return 0; // no record, or a link in its place: nothing says what the part is
    }
    return au::resumableLength(parsePartRecord(text), m_wanted, part.size);
}

bool StagedPart::holdsBytes() const
{
    const platform::EntryInfo part = m_installation.entry(m_part);
    return part.kind == platform::EntryInfo::Kind::File && part.size > 0;
}

platform::UniqueFd StagedPart::startAfresh() const
{
    static_cast<void>(m_installation.remove(m_part));
    static_cast<void>(m_installation.remove(m_record));
    // The record goes first: a part that exists has its record, so a kill between the two leaves nothing
    // that the next download could take for the beginning of another file.
    {
        platform::UniqueFd record = m_installation.openFile(m_record, O_WRONLY | O_CREAT | O_EXCL, 0666);
        const int error = platform::writeAll(record.get(), formatPartRecord(m_wanted));
        if (error != 0 || record.close() != 0) {
            throw FileWriteFailure(
                QStringLiteral("Cannot write %1: %2").arg(m_installation.textOf(m_record), platform::errnoText(error)));
        }
    }
    return m_installation.openFile(m_part, O_WRONLY | O_CREAT | O_EXCL, 0666);
}

platform::UniqueFd StagedPart::openToContinue() const
{
    platform::UniqueFd fd = m_installation.openFile(m_part, O_RDWR);
    if (platform::infoOf(fd.get()).kind != platform::EntryInfo::Kind::File) {
        throw platform::PathFailure(m_installation.textOf(m_part), QStringLiteral("not a plain file"));
    }
    return fd;
}

void StagedPart::complete() const
{
    m_installation.rename(m_part, m_target);
    static_cast<void>(m_installation.remove(m_record));
}

void StagedPart::discard() const noexcept
{
    for (const QByteArray& name : {m_part, m_record}) {
        try {
            static_cast<void>(m_installation.remove(name));
        } catch (const std::exception&) {
            // a link on the way: nothing behind it was written
        }
    }
}

} // namespace au
