#include "update/audit/installation_audit.h"

#include "common/error.h"
#include "install/installation_files.h"
#include "settings/local_path.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace au {

namespace {

// Reads of one file in blocks of this size: large enough that the system call costs nothing beside
// the hashing, small enough to stay in the processor's cache while it is hashed.
constexpr qint64 kReadBlock = 256 * 1024;
// A kept file is read no further than its hard cap.
constexpr qint64 kMaxInstalledListBytes = 64 * 1024 * 1024;
// Below this many bytes in all, one thread hashes faster than starting others.
constexpr std::int64_t kParallelFrom = 64 * 1024 * 1024;

QByteArray escapeField(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (const char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::optional<QByteArray> unescapeField(QByteArrayView field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size()) {
            return std::nullopt;
        }
        switch (field[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

// The file at name below folder, whole, read no further than maxBytes; nothing when it is not there.
std::optional<QByteArray> readKeptFile(const platform::Folder& folder, const QByteArray& name, qint64 maxBytes)
{
    platform::UniqueFd fd;
    try {
        fd = folder.openFile(name, platform::OpenMode::Read | platform::OpenMode::NonBlocking);
    } catch (const platform::PathFailure& failure) {
        if (failure.error() == ENOENT) {
            return std::nullopt;
        }
        throw;
    }
    if (platform::infoOf(fd.get()).kind != platform::EntryInfo::Kind::File) {
        throw platform::PathFailure(folder.textOf(name), QStringLiteral("not a regular file"));
    }
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        throw platform::PathFailure(folder.textOf(name), file.errorString());
    }
    return file.read(maxBytes + 1);
}

std::vector<std::pair<QByteArray, QByteArray>> parseInstalledList(const QByteArray& text)
{
    std::vector<std::pair<QByteArray, QByteArray>> lines;
    int number = 0;
    for (const QByteArray& line : text.split('\n')) {
        ++number;
        if (line.isEmpty()) {
            continue;
        }
        const QList<QByteArray> fields = line.split('\t');
        std::optional<QByteArray> signedPath;
        std::optional<QByteArray> installedPath;
        if (fields.size() == 2) {
            signedPath = unescapeField(fields[0]);
            installedPath = unescapeField(fields[1]);
        }
        if (!signedPath || !installedPath || !platform::Folder::isBeneath(*installedPath)) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "%1/%2 line %3 is unreadable")
                                    .arg(QLatin1String(kKeptReleaseFolder), QLatin1String(kInstalledListName))
                                    .arg(QString::number(number)));
        }
        lines.emplace_back(*signedPath, *installedPath);
    }
    return lines;
}

// What stands at name compared with file; Missing also when name's folder is missing.
FileState compareFile(const platform::Folder& installation, const QByteArray& name, const InstalledFile& file,
                      QByteArray& buffer, verify::Sha256& digest)
{
    platform::UniqueFd fd;
    try {
        fd = installation.openFile(name, platform::OpenMode::Read | platform::OpenMode::NonBlocking);
    } catch (const platform::PathFailure& failure) {
        // A link in the file's place or on its way is a change, whatever it points to.
        return failure.error() == ENOENT || failure.error() == ENOTDIR ? FileState::Missing : FileState::Modified;
    }
    const platform::EntryInfo info = platform::infoOf(fd.get());
    if (info.kind != platform::EntryInfo::Kind::File || info.size != file.size) {
        return FileState::Modified;
    }
    QFile reader;
    if (!reader.open(fd.get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        return FileState::Modified;
    }
    std::int64_t total = 0;
    for (;;) {
        const qint64 got = reader.read(buffer.data(), buffer.size());
        if (got < 0) {
            static_cast<void>(digest.finish()); // the next file starts afresh
            return FileState::Modified;
        }
        if (got == 0) {
            break;
        }
        total += got;
        digest.update(QByteArrayView(buffer.constData(), got));
    }
    return total == file.size && digest.finish() == file.digest ? FileState::Ok : FileState::Modified;
}

// The name of a file that is missing as written, found without regard to case as the install matched
// it; nothing when there is no other name.
std::optional<QByteArray> foldedName(const platform::Folder& installation, const QString& appDir,
                                     const QByteArray& name)
{
    try {
        const QString resolved = resolveLocalPath(appDir + QFile::decodeName(name));
        QByteArray other = installationName(installation, resolved);
        if (other != name) {
            return other;
        }
    } catch (const platform::PathFailure&) {
    }
    return std::nullopt;
}

} // namespace

std::vector<std::pair<QByteArray, QByteArray KeptReleaseFiles::*>> keptReleaseNames()
{
    // The signature goes last: a kept release is only believed once its signature is there.
    return {{QByteArrayLiteral("RELEASE"), &KeptReleaseFiles::index},
            {QByteArray(kInstalledListName), &KeptReleaseFiles::installed},
            {QByteArrayLiteral("SHA256SUMS"), &KeptReleaseFiles::sums},
            {QByteArrayLiteral("SHA256SUMS.minisig"), &KeptReleaseFiles::signature}};
}

QByteArray formatInstalledList(const std::vector<InstalledFile>& files)
{
    QByteArray text;
    for (const InstalledFile& file : files) {
        text += escapeField(file.signedPath) + '\t' + escapeField(file.installedPath) + '\n';
    }
    return text;
}

std::optional<KeptReleaseFiles> readKeptRelease(const platform::Folder& installation)
{
    const platform::EntryInfo folder = installation.entry(kKeptReleaseFolder);
    if (!folder.exists()) {
        return std::nullopt;
    }
    const platform::Folder kept = installation.folder(kKeptReleaseFolder);
    KeptReleaseFiles files;
    const qint64 caps[] = {verify::kMaxReleaseIndexBytes, kMaxInstalledListBytes, verify::kMaxDigestListBytes,
                           verify::kMaxSignatureBytes};
    std::size_t i = 0;
    for (const auto& [name, member] : keptReleaseNames()) {
        std::optional<QByteArray> content = readKeptFile(kept, name, caps[i++]);
        if (!content) {
            return std::nullopt;
        }
        files.*member = std::move(*content);
    }
    return files;
}

namespace {

VerifiedRelease keptReleaseOf(verify::ReleaseCheck check, const KeptReleaseFiles& kept)
{
    check.acceptIndex(kept.index);
    std::vector<InstalledFile> files;
    for (auto& [signedPath, installedPath] : parseInstalledList(kept.installed)) {
        const std::optional<verify::Digest> digest = check.list().find(signedPath);
        const std::optional<std::int64_t> size = check.signedSize(signedPath);
        if (!digest || !size) {
            throw VerifyFailure(reason::kSigList,
                                AU_TR("verify", "%1/%2 names %3, which the signed list does not hold")
                                    .arg(QLatin1String(kKeptReleaseFolder), QLatin1String(kInstalledListName),
                                         QString::fromUtf8(signedPath)));
        }
        files.push_back({std::move(signedPath), std::move(installedPath), *digest, *size});
    }
    return {std::move(check), std::move(files)};
}

} // namespace

VerifiedRelease verifyKeptRelease(const KeptReleaseFiles& kept, QByteArrayView publicKeyText)
{
    return keptReleaseOf(verify::ReleaseCheck::fromFiles(publicKeyText, kept.sums, kept.signature), kept);
}

VerifiedRelease verifyKeptRelease(const KeptReleaseFiles& kept, const verify::KeyChain& keys)
{
    return keptReleaseOf(verify::ReleaseCheck::fromFiles(keys.forKeptRelease(), kept.sums, kept.signature), kept);
}

std::vector<FileState> auditInstallation(const platform::Folder& installation, const QString& appDir,
                                         const std::vector<InstalledFile>& files)
{
    std::vector<FileState> states(files.size(), FileState::Missing);
    std::int64_t totalBytes = 0;
    for (const InstalledFile& file : files) {
        totalBytes += file.size;
    }
    // Each thread takes the next file in turn, so a few large files do not leave one thread with all
    // the work; the states land at their own index, and the order of the files is kept.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        QByteArray buffer(kReadBlock, Qt::Uninitialized);
        verify::Sha256 digest;
        for (std::size_t i = next++; i < files.size(); i = next++) {
            states[i] = compareFile(installation, files[i].installedPath, files[i], buffer, digest);
        }
    };
    const unsigned threads = totalBytes < kParallelFrom ? 1U : std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        helpers.emplace_back(work);
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    QByteArray buffer(kReadBlock, Qt::Uninitialized);
    verify::Sha256 digest;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (states[i] == FileState::Missing) {
            if (const std::optional<QByteArray> other = foldedName(installation, appDir, files[i].installedPath)) {
                states[i] = compareFile(installation, *other, files[i], buffer, digest);
            }
        }
    }
    return states;
}

} // namespace au
