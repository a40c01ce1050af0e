#include "file_ops.h"

#include "common/error.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <system_error>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>

namespace au::publish {

using platform::UniqueFd;
using platform::writeAll;

namespace {

constexpr std::streamsize kBlockBytes = 1 << 20;

[[noreturn]] void fail(const QString& what, const fs::path& path, const std::error_code& error)
{
    throw Failure(QStringLiteral("%1 %2: %3").arg(what, displayPath(path), QString::fromLocal8Bit(error.message())));
}

// Reads a file block by block and hands each block to consume.
template <typename Consume> void readBlocks(const fs::path& path, Consume consume)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(QStringLiteral("Cannot read %1").arg(displayPath(path)));
    }
    // Left uninitialised: a release of thousands of small files would otherwise clear a megabyte for
    // every few kilobytes it reads.
    const auto block = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(kBlockBytes));
    while (in) {
        in.read(block.get(), kBlockBytes);
        const std::streamsize got = in.gcount();
        if (got > 0) {
            consume(QByteArrayView(block.get(), static_cast<qsizetype>(got)));
        }
    }
    if (in.bad()) {
        throw Failure(QStringLiteral("Cannot read %1").arg(displayPath(path)));
    }
}

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

fs::path temporaryBeside(const fs::path& path)
{
    fs::path temporary = path;
    temporary += ".autoupdate-publish.tmp";
    return temporary;
}

fs::perms servedPermissions(bool program)
{
    const fs::perms readable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    return program ? readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec : readable;
}

} // namespace

bool isProgramFile(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

void setProgram(const fs::path& path, bool program)
{
    std::error_code error;
    fs::permissions(path, servedPermissions(program), error);
    if (error) {
        fail(QStringLiteral("Cannot set the permissions of"), path, error);
    }
}

QString displayPath(const fs::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QByteArray pathBytes(const fs::path& path)
{
    return QByteArray::fromStdString(path.generic_string());
}

QByteArray readWholeFile(const fs::path& path)
{
    QByteArray bytes;
    readBlocks(path, [&bytes](QByteArrayView block) { bytes.append(block); });
    return bytes;
}

verify::Digest fileDigest(const fs::path& path)
{
    verify::Sha256 sha;
    readBlocks(path, [&sha](QByteArrayView block) { sha.update(block); });
    return sha.finish();
}

bool sameContent(const fs::path& a, const fs::path& b)
{
    return fileSize(a) == fileSize(b) && fileDigest(a) == fileDigest(b);
}

std::int64_t modificationTime(const fs::path& path)
{
    const platform::EntryInfo entry = platform::resolvedEntryAtPath(QByteArray::fromStdString(path.native()));
    if (!entry.exists()) {
        fail(QStringLiteral("Cannot read the date of"), path, lastError());
    }
    return entry.modified;
}

std::uintmax_t fileSize(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        fail(QStringLiteral("Cannot read the size of"), path, error);
    }
    return size;
}

void writeFileAtomically(const fs::path& path, QByteArrayView bytes, fs::perms permissions)
{
    const fs::path temporary = temporaryBeside(path);
    std::error_code error;
    fs::remove(temporary, error);
    // Created for the owner alone and given its permissions before the content arrives, so a secret key
    // is never readable by others; removed again unless it became path.
    TemporaryFile out = createTemporary(temporary, path);
    if (const int refused = platform::setModeOf(out.fd(), platform::FileMode(static_cast<std::uint32_t>(permissions)));
        refused != 0) {
        fail(QStringLiteral("Cannot write"), path, std::error_code(refused, std::generic_category()));
    }
    if (const int written = writeAll(out.fd(), bytes); written != 0) {
        fail(QStringLiteral("Cannot write"), path, std::error_code(written, std::generic_category()));
    }
    if (const int closed = out.close(); closed != 0) {
        fail(QStringLiteral("Cannot write"), path, std::error_code(closed, std::generic_category()));
    }
    fs::rename(temporary, path, error);
    if (error) {
        fail(QStringLiteral("Cannot write"), path, error);
    }
    out.commit();
}

void copyFileAtomically(const fs::path& from, const fs::path& to)
{
    const fs::path temporary = temporaryBeside(to);
    std::error_code error;
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
    if (error) {
        fail(QStringLiteral("Cannot copy %1 to").arg(displayPath(from)), to, error);
    }
    // Removed again unless it became to.
    TemporaryFile copy(QByteArray::fromStdString(temporary.native()), UniqueFd());
    const fs::file_time_type modified = fs::last_write_time(from, error);
    if (!error) {
        fs::last_write_time(temporary, modified, error);
    }
    if (!error) {
        fs::permissions(temporary, servedPermissions(isProgramFile(from)), error);
    }
    if (error) {
        fail(QStringLiteral("Cannot set the date and permissions of"), to, error);
    }
    fs::rename(temporary, to, error);
    if (error) {
        fail(QStringLiteral("Cannot write"), to, error);
    }
    copy.commit();
}

TemporaryFile createTemporary(const fs::path& temporary, const fs::path& shownAs)
{
    using platform::OpenMode;
    UniqueFd fd =
        platform::openPath(QByteArray::fromStdString(temporary.native()),
                           OpenMode::Write | OpenMode::CreateNew | OpenMode::NoFollow, platform::FileMode(0600));
    if (!fd.valid()) {
        fail(QStringLiteral("Cannot write"), shownAs, lastError());
    }
    return {QByteArray::fromStdString(temporary.native()), std::move(fd)};
}

void createFolders(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        fail(QStringLiteral("Cannot create the folder"), folder, error);
    }
}

std::vector<QByteArray> regularFilesBelow(const fs::path& folder)
{
    std::vector<QByteArray> files;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) {
        fail(QStringLiteral("Cannot list"), folder, error);
    }
    const fs::recursive_directory_iterator end;
    while (it != end) {
        std::error_code statusError;
        if (it->is_regular_file(statusError)) {
            files.push_back(pathBytes(it->path().lexically_relative(folder)));
        }
        it.increment(error);
        if (error) {
            fail(QStringLiteral("Cannot list"), folder, error);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace au::publish
