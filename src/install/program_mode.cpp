#include "install/program_mode.h"

#include "common/error.h"
#include "platform/unique_fd.h"

namespace au {

namespace {

constexpr std::uint32_t kReadWrite = 0666;
constexpr std::uint32_t kReadBits = 0444;
constexpr std::uint32_t kProgram = 0755;
constexpr std::uint32_t kOwnerExecute = 0100;

} // namespace

std::uint32_t newProgramMode(std::uint32_t stagedMode)
{
    std::uint32_t mode = stagedMode & kReadWrite;
    mode |= (mode & kReadBits) >> 2;
    return mode & kProgram;
}

std::uint32_t executableMode(std::uint32_t mode)
{
    return mode | kOwnerExecute | ((mode & (kReadBits & ~0400U)) >> 2);
}

void markStagedProgram(const platform::Folder& folder, const QByteArray& name)
{
    const platform::UniqueFd file = folder.openFile(name, platform::OpenMode::Read | platform::OpenMode::NonBlocking);
    const platform::EntryInfo info = platform::infoOf(file.get());
    if (info.kind != platform::EntryInfo::Kind::File) {
        throw FileWriteFailure(
            reason::kDisk,
            AU_TR("install", "Cannot make %1 a program: it is not a regular file").arg(folder.textOf(name)));
    }
    if (const int error = platform::setModeOf(file.get(), platform::FileMode(newProgramMode(info.mode.bits())));
        error != 0) {
        throw FileWriteFailure(reason::kDisk, AU_TR("install", "Cannot make %1 a program: %2")
                                                  .arg(folder.textOf(name))
                                                  .arg(platform::errnoMessage(error)));
    }
}

} // namespace au
