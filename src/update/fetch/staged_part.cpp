#include "update/fetch/staged_part.h"

#include "common/error.h"
#include "platform/unique_fd.h"

#include <cerrno>

namespace au {

namespace {

QByteArray folderPart(const QByteArray& name)
{
    const qsizetype slash = name.lastIndexOf('/');
    return slash < 0 ? QByteArray() : name.left(slash);
}

QByteArray lastPart(const QByteArray& name)
{
    return name.mid(name.lastIndexOf('/') + 1);
}

} // namespace

StagedPart::StagedPart(const platform::Folder& installation, const QByteArray& targetName, const PartRecord& wanted)
    : m_installation(installation)
    , m_folderName(folderPart(targetName))
    , m_target(targetName)
    , m_part(targetName + kPartSuffix)
    , m_record(targetName + kRecordSuffix)
    , m_wanted(wanted)
{
}

const platform::Folder& StagedPart::folder() const
{
    if (m_folderName.isEmpty()) {
        return m_installation;
    }
    if (!m_folder) {
        m_folder.emplace(m_installation.folder(m_folderName));
    }
    return *m_folder;
}

platform::EntryInfo StagedPart::partEntry() const
{
    try {
        return folder().entry(lastPart(m_part));
    } catch (const platform::PathFailure& failure) {
        if (failure.error() == ENOENT) {
            return {};
        }
        throw;
    }
}

std::int64_t StagedPart::resumableLength() const
{
    if (!resumable()) {
        return 0;
    }
    const platform::EntryInfo part = partEntry();
    if (part.kind != platform::EntryInfo::Kind::File || part.size <= 0) {
        return 0;
    }
    QByteArray text(kMaxPartRecordSize + 1, Qt::Uninitialized);
    try {
        const platform::UniqueFd fd =
            folder().openFile(lastPart(m_record), platform::OpenMode::Read | platform::OpenMode::NonBlocking);
        if (platform::infoOf(fd.get()).kind != platform::EntryInfo::Kind::File) {
            return 0;
        }
        const std::int64_t got = platform::readSome(fd.get(), text.data(), text.size());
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
    if (!resumable()) {
        return false;
    }
    const platform::EntryInfo part = partEntry();
    return part.kind == platform::EntryInfo::Kind::File && part.size > 0;
}

platform::UniqueFd StagedPart::startAfresh() const
{
    const platform::Folder& here = folder();
    if (!resumable()) {
        // The usual case has nothing at the part's name: it is created at once, and only something that
        // stands there (a part of an earlier try, a link) is removed first, as an entry.
        try {
            return here.openFile(lastPart(m_part), platform::OpenMode::ReadWrite | platform::OpenMode::CreateNew);
        } catch (const platform::PathFailure& failure) {
            if (failure.error() != EEXIST) {
                throw;
            }
        }
    }
    static_cast<void>(here.remove(lastPart(m_part)));
    static_cast<void>(here.remove(lastPart(m_record)));
    // The record goes first: a part that exists has its record, so a kill between the two leaves nothing
    // that the next download could take for the beginning of another file.
    {
        platform::UniqueFd record =
            here.openFile(lastPart(m_record), platform::OpenMode::Write | platform::OpenMode::CreateNew);
        const int error = platform::writeAll(record.get(), formatPartRecord(m_wanted));
        if (error != 0 || record.close() != 0) {
            // A full disk most often, at the record as at the part: the site's to mend, so the disk's code.
            throw FileWriteFailure(reason::kDisk,
                                   AU_TR("download", "Cannot write %1: %2")
                                       .arg(m_installation.textOf(m_record), platform::errnoText(error)));
        }
    }
    return here.openFile(lastPart(m_part), platform::OpenMode::ReadWrite | platform::OpenMode::CreateNew);
}

platform::UniqueFd StagedPart::openToContinue() const
{
    platform::UniqueFd fd = folder().openFile(lastPart(m_part), platform::OpenMode::ReadWrite);
    if (platform::infoOf(fd.get()).kind != platform::EntryInfo::Kind::File) {
        throw platform::PathFailure(m_installation.textOf(m_part), QStringLiteral("not a plain file"));
    }
    return fd;
}

void StagedPart::complete() const
{
    const platform::Folder& here = folder();
    here.rename(lastPart(m_part), lastPart(m_target));
    static_cast<void>(here.remove(lastPart(m_record)));
}

void StagedPart::discard() const noexcept
{
    for (const QByteArray& name : {m_part, m_record}) {
        try {
            static_cast<void>(folder().remove(lastPart(name)));
        } catch (const std::exception&) {
            // a link on the way: nothing behind it was written
        }
    }
}

} // namespace au
