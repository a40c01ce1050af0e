#pragma once

#include "platform/folder.h"
#include "update/fetch/part_record.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace au {

// The part file that a staged file arrives in, and the record beside it that says which signed file it
// is becoming, both below the installation's handle: resolved without following links, and a link in
// their place is removed as a link, never read or written through.
class StagedPart {
public:
    static constexpr QByteArrayView kPartSuffix = ".autoupdate-part";
    static constexpr QByteArrayView kRecordSuffix = ".autoupdate-part-sha256";
    // A file smaller than this is fetched again whole after a broken transfer: that costs less than the
    // record that continuing it would need, written and removed for every file of a release.
    static constexpr std::int64_t kResumableFrom = 1 << 20;

    // targetName: the staged file's name below installation; wanted: its signed digest and size.
    StagedPart(const platform::Folder& installation, const QByteArray& targetName, const PartRecord& wanted);

    [[nodiscard]] const QByteArray& partName() const { return m_part; }
    [[nodiscard]] const QByteArray& recordName() const { return m_record; }
    [[nodiscard]] const PartRecord& wanted() const { return m_wanted; }

    // Whether a broken transfer of the wanted file leaves its part to be continued: only a file of
    // kResumableFrom bytes or more has a record, and only a part with a record is ever continued.
    [[nodiscard]] bool resumable() const { return m_wanted.size >= kResumableFrom; }
    // How many bytes of a part left here continue into the wanted file: the part's length when it is a
    // plain file and its record names exactly the wanted digest and size; 0 otherwise, and always 0 for
    // a file that is not resumable.
    [[nodiscard]] std::int64_t resumableLength() const;
    // Whether a part with at least one byte stands here, worth keeping after a broken transfer.
    [[nodiscard]] bool holdsBytes() const;

    // A new, empty part, open to be written and read back, with its record written first when the file
    // is resumable; whatever stood at either name goes.
    [[nodiscard]] platform::UniqueFd startAfresh() const;
    // The part as it stands, opened to be read and continued.
    [[nodiscard]] platform::UniqueFd openToContinue() const;
    // The part, verified, takes the staged file's name; the record goes.
    void complete() const;
    // Removes the part and its record, links as links; never fails (what cannot be removed is left to
    // the next download's start, which removes every part it cannot use).
    void discard() const noexcept;

    // What stands at the part's name; Missing when nothing does, nor its folder.
    [[nodiscard]] platform::EntryInfo partEntry() const;

private:
    // The folder that holds the part, its record and the staged file, opened beneath the installation
    // the first time a step needs it; the steps then name only the last part. A link that stands there
    // is refused by that opening, as it would be by each step's own.
    [[nodiscard]] const platform::Folder& folder() const;

    const platform::Folder& m_installation;
    QByteArray m_folderName; // empty for the installation itself
    QByteArray m_target;
    QByteArray m_part;
    QByteArray m_record;
    PartRecord m_wanted;
    mutable std::optional<platform::Folder> m_folder;
};

} // namespace au
