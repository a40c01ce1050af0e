#pragma once

#include "platform/folder.h"
#include "verify/release_check.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace au {

// The installation keeps the signed release of its last install in this folder of its own, beside the
// install's journal, so that the installed files can be checked again later, offline, with the same
// public key: SHA256SUMS, SHA256SUMS.minisig and RELEASE exactly as the server signed them, and
// INSTALLED, the installation's own record of which files of that release it holds and where.
inline constexpr const char* kKeptReleaseFolder = ".autoupdate-installed";
inline constexpr const char* kInstalledListName = "INSTALLED";

// The four files of a kept release, as bytes.
struct KeptReleaseFiles {
    QByteArray sums;      // SHA256SUMS
    QByteArray signature; // SHA256SUMS.minisig
    QByteArray index;     // RELEASE
    QByteArray installed; // INSTALLED
};

// The names of the kept files in their folder, in the order they are written.
[[nodiscard]] std::vector<std::pair<QByteArray, QByteArray KeptReleaseFiles::*>> keptReleaseNames();

// One file of the installed release: where the signed list names it, where it lies below the
// installation (a relative name as the file system spells it, "/" between parts), and what it must be.
struct InstalledFile {
    QByteArray signedPath;
    QByteArray installedPath;
    verify::Digest digest{};
    std::int64_t size = 0;
};

// INSTALLED: one line per file, the signed path, a tab and the installed path, each with "\", tab, line
// feed and carriage return written as "\\", "\t", "\n" and "\r".
[[nodiscard]] QByteArray formatInstalledList(const std::vector<InstalledFile>& files);

// Reads the kept release below the installation, through its handle and never through a link; nothing
// when the installation keeps none. Throws platform::PathFailure when it is there but cannot be read.
[[nodiscard]] std::optional<KeptReleaseFiles> readKeptRelease(const platform::Folder& installation);

// The kept release, verified with publicKeyText before anything of it is read, and its installed files
// with their signed digests and sizes. Throws VerifyFailure naming what does not verify: the signature,
// the index, or an INSTALLED line that is unreadable or names a file the signed list does not hold.
struct VerifiedRelease {
    verify::ReleaseCheck check;
    std::vector<InstalledFile> files;
};
[[nodiscard]] VerifiedRelease verifyKeptRelease(const KeptReleaseFiles& kept, QByteArrayView publicKeyText);
// The same with the keys of the installation: every key it trusted, the retired ones among them, since the
// kept release was verified when it was installed and only the updater writes it.
[[nodiscard]] VerifiedRelease verifyKeptRelease(const KeptReleaseFiles& kept, const verify::KeyChain& keys);

// How an installed file compares with its signed digest and size.
// Where the install puts a signed file, as a name below the installation: programs of bin/ at the top
// of the installation, every other file at its own path.
[[nodiscard]] QByteArray installedNameOfSigned(const QByteArray& signedPath);

enum class FileState { Ok, Modified, Missing };

// Compares every file with the installation, reading each beneath the installation's handle without
// following a link: a link, a folder or anything but a regular file in a file's place is Modified, as is
// a file of another size or digest; a file that is not there is Missing. A name not found as written
// is looked up once more without regard to case, as the install matched it. Large installations are
// hashed by several threads at once; the result has one state per file, in the order of files.
[[nodiscard]] std::vector<FileState> auditInstallation(const platform::Folder& installation, const QString& appDir,
                                                       const std::vector<InstalledFile>& files);

} // namespace au
