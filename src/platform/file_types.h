#pragma once

#include <cstdint>

// The values that the platform's interface takes and returns for files and their owners, ours rather
// than the system's (no mode_t, uid_t or O_* flags above src/platform): a port to another system maps
// them in its own platform files and changes nothing above them.
namespace au::platform {

// How a file is opened: what for, and what happens when it is missing or there. The access is one of
// Read, Write or ReadWrite; the rest are added with |.
enum class OpenMode : std::uint32_t {
    Read = 1U << 0U,
    Write = 1U << 1U,
    ReadWrite = Read | Write,
    // Creates the file when nothing stands at its name, with the permissions given (less the process's
    // creation mask).
    Create = 1U << 2U,
    // Creates the file, and refuses (EEXIST) when anything stands at the name already, a link included.
    CreateNew = Create | (1U << 3U),
    // Empties a file that is there.
    Truncate = 1U << 4U,
    // Every write goes to the end of the file, whatever else writes there.
    Append = 1U << 5U,
    // Never waits: a pipe without a writer or a device opens at once (and is then refused as no
    // regular file by the caller) instead of holding the process.
    NonBlocking = 1U << 6U,
    // A terminal opened never becomes the process's controlling terminal.
    NoControllingTerminal = 1U << 7U,
    // Refuses anything but a folder.
    FolderOnly = 1U << 8U,
    // A handle on the entry itself that reads and writes nothing: for its status, its extended
    // attributes, or as the folder that names below it are resolved in.
    HandleOnly = 1U << 9U,
    // For a path (platform/path.h): a link at the path's end is refused instead of followed. Names
    // below a Folder never follow any link, whether this is given or not.
    NoFollow = 1U << 10U,
};

[[nodiscard]] constexpr OpenMode operator|(OpenMode a, OpenMode b)
{
    return static_cast<OpenMode>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// Whether mode holds every flag of flags.
[[nodiscard]] constexpr bool has(OpenMode mode, OpenMode flags)
{
    return (static_cast<std::uint32_t>(mode) & static_cast<std::uint32_t>(flags)) == static_cast<std::uint32_t>(flags);
}

// The permission bits of a file or a folder: who may read, write and run it, and the set-user-ID,
// set-group-ID and sticky bits, with the values that POSIX gives them (0644, 04000), which
// std::filesystem::perms has too. "Read-only" is a file without kOwnerWrite; a system that keeps other
// rules maps them onto these bits in its platform files.
class FileMode {
public:
    static constexpr std::uint32_t kSetUserId = 04000;
    static constexpr std::uint32_t kSetGroupId = 02000;
    static constexpr std::uint32_t kSticky = 01000;
    static constexpr std::uint32_t kOwnerRead = 0400;
    static constexpr std::uint32_t kOwnerWrite = 0200;
    static constexpr std::uint32_t kOwnerExecute = 0100;
    static constexpr std::uint32_t kGroupWrite = 0020;
    static constexpr std::uint32_t kOthersWrite = 0002;
    static constexpr std::uint32_t kAll = 07777;

    constexpr FileMode() = default;
    constexpr explicit FileMode(std::uint32_t bits)
        : m_bits(bits & kAll)
    {
    }

    [[nodiscard]] constexpr std::uint32_t bits() const { return m_bits; }
    // Whether any of bits is set.
    [[nodiscard]] constexpr bool hasAny(std::uint32_t bits) const { return (m_bits & bits) != 0; }
    [[nodiscard]] constexpr FileMode without(std::uint32_t bits) const { return FileMode(m_bits & ~bits); }

    friend constexpr bool operator==(FileMode, FileMode) = default;

private:
    std::uint32_t m_bits = 0;
};

// A user of the system, by number; 0 is root, who may do anything.
struct UserId {
    std::uint32_t value = 0;

    [[nodiscard]] constexpr bool isRoot() const { return value == 0; }
    friend constexpr bool operator==(UserId, UserId) = default;
};

// A group of the system, by number; 0 is root's group.
struct GroupId {
    std::uint32_t value = 0;

    [[nodiscard]] constexpr bool isRoot() const { return value == 0; }
    friend constexpr bool operator==(GroupId, GroupId) = default;
};

// The owner and group of a file, or the identity a process acts with.
struct Owner {
    UserId user;
    GroupId group;

    friend constexpr bool operator==(Owner, Owner) = default;
};

// What stands at a name, as the entry itself is: a link is a link, never what it points to.
struct EntryInfo {
    enum class Kind { Missing, File, Folder, Link, Other };
    Kind kind = Kind::Missing;
    FileMode mode;
    UserId owner;
    GroupId group;
    // The file system that holds the entry, and the entry's number there: the two name one file
    // whatever its names, and a rename never leaves its file system.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // How many names the file has.
    std::uint64_t links = 0;
    std::int64_t size = 0;
    // The last change of the content, in seconds since 1970 (UTC).
    std::int64_t modified = 0;

    [[nodiscard]] bool exists() const { return kind != Kind::Missing; }
    [[nodiscard]] Owner ownership() const { return {owner, group}; }
    [[nodiscard]] bool sameEntry(const EntryInfo& other) const
    {
        return exists() && other.exists() && device == other.device && inode == other.inode;
    }
};

} // namespace au::platform
