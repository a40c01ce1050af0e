#pragma once

#include "platform/folder.h"
#include "verify/key_chain.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace au {

// What an installation keeps of its own from one run to the next, beside the newest statement it
// accepted (.autoupdate-release): the rollout group it drew and the keys its releases announced and
// retired. It never leaves the installation. Its text is one line per item:
//
//   group <0 to 6>
//   key <base64 key line> [announced-by <key id>]
//   retired <key id> by <key id> [<base64 key line>]
//
// Lines of other kinds (a later updater's) are kept as they stand and passed over.
struct KeptState {
    std::optional<int> group;
    verify::KeyMemory keys;
    QList<QByteArray> laterLines;

    // Throws Failure (E-STATE) naming the line that is not written as above.
    [[nodiscard]] static KeptState parse(QByteArrayView text);
    [[nodiscard]] QByteArray format() const;

    friend bool operator==(const KeptState&, const KeptState&) = default;
};

// The file of the state in the installation folder.
inline constexpr QByteArrayView kKeptStateName = ".autoupdate-state";
// A state is a few lines; anything longer was not written by the updater.
inline constexpr qsizetype kMaxKeptStateBytes = 64 * 1024;

// Reads the state beneath the opened installation, without following a link; an empty state when there
// is none yet. Throws Failure: E-PATH for a link in its place, E-STATE for anything but a plain file of
// the state's form, E-ROOT when the process runs as root and another user could have changed it (the
// state decides which keys are trusted), E-DISK when it cannot be read.
[[nodiscard]] KeptState readKeptState(const platform::Folder& installation);

// Writes the state beside itself, flushed, and renames it into place, so that a crash leaves the old
// state or the new one; owned as the installation folder is. Throws FileWriteFailure.
void writeKeptState(const platform::Folder& installation, const KeptState& state);

} // namespace au
