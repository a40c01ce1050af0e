#pragma once

#include "platform/folder.h"

#include <QByteArray>

#include <cstdint>

// The permission bits of the files a release marks as programs. A site gets no file executable that the
// release did not mark (Sys_name aside, which the install step makes executable to start it).
namespace au {

// The bits of a program installed new: 0755 less what the process's umask takes. The file was staged
// as 0666 less the umask, so its own bits show what the umask takes from reading and writing; the
// execute bits follow the read bits, as every umask in use sets them.
[[nodiscard]] std::uint32_t newProgramMode(std::uint32_t stagedMode);

// The bits of a file kept as it is but made a program: execute for whoever may read it, and always for
// its owner.
[[nodiscard]] std::uint32_t executableMode(std::uint32_t mode);

// Gives the regular file at name below folder (no link followed) newProgramMode of its own bits. Throws
// FileWriteFailure naming the file when it is no regular file or its bits cannot be set.
void markStagedProgram(const platform::Folder& folder, const QByteArray& name);

} // namespace au
