#pragma once

#include "common/temporary_file.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <vector>

// File operations of the publisher's tool. Paths stay std::filesystem paths, whose bytes are the file
// system's own, so a file name that is not valid in the publisher's locale (a GBK name on a UTF-8
// system) is copied, listed and signed byte for byte. Every failure throws au::Failure naming the path.
namespace au::publish {

namespace fs = std::filesystem;

// The path as text for messages and for the Qt file classes.
[[nodiscard]] QString displayPath(const fs::path& path);
// The path's own bytes, as they go into manifests and the digest list.
[[nodiscard]] QByteArray pathBytes(const fs::path& path);

[[nodiscard]] QByteArray readWholeFile(const fs::path& path);
// SHA-256 of a file read in blocks, so that memory does not grow with the file.
[[nodiscard]] verify::Digest fileDigest(const fs::path& path);
[[nodiscard]] bool sameContent(const fs::path& a, const fs::path& b);
// Seconds since the epoch of the file's last modification.
[[nodiscard]] std::int64_t modificationTime(const fs::path& path);
[[nodiscard]] std::uintmax_t fileSize(const fs::path& path);

// The new content goes to a temporary file beside the target, which a rename then puts in place, so a
// client fetching from the product folder meanwhile sees the old file or the new one, never half of one.
void writeFileAtomically(const fs::path& path, QByteArrayView bytes, fs::perms permissions);
// Copies a file the same way; the copy keeps the source's modification time and is readable by all,
// so that the FTP server may serve it, and executable by all when the source is a program (its owner
// may execute it).
void copyFileAtomically(const fs::path& from, const fs::path& to);
// Whether the file's owner may execute it: what marks a file of a release as a program.
[[nodiscard]] bool isProgramFile(const fs::path& path);
// Gives a copy in the product folder the bits copyFileAtomically gives it: 0755 for a program, else 0644.
void setProgram(const fs::path& path, bool program);
void createFolders(const fs::path& folder);
// Creates the file temporary for its owner alone, never through a link nor over a file that is there,
// and owns it: it is removed again unless committed. A failure names shownAs.
[[nodiscard]] TemporaryFile createTemporary(const fs::path& temporary, const fs::path& shownAs);

// Every regular file below folder, as paths relative to it with "/" separators, in byte order.
// Symbolic links to files count as files; linked folders are not entered.
[[nodiscard]] std::vector<QByteArray> regularFilesBelow(const fs::path& folder);

} // namespace au::publish
