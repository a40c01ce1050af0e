// The pure parts of what root refuses: the writers an ACL names, and the names Sys_name may not take.

#include "platform/identity.h"
#include "settings/own_files.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace au {
namespace {

// One entry in the order aclValue() writes it: 2 bytes of tag, 2 of permissions and 4 of id, which
// make up the 8.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// An ACL as the kernel keeps it in its extended attribute: a version, then 8 bytes an entry.
QByteArray aclValue(std::initializer_list<AclEntry> entries, std::uint32_t version = 2)
{
    QByteArray value;
    // Lowest byte first, whatever the byte order of the machine: 65534 (0xFFFE) in 4 bytes becomes
    // FE FF 00 00. Writing field by field also keeps struct padding out of the value.
    const auto put = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((number >> (8 * i)) & 0xFFU);
        }
    };
    put(version, 4);
    for (const AclEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.perm, 2);
        put(entry.id, 4);
    }
    return value;
}

// Each entry's tag says whom it is for. Only kUser and kGroup entries carry an id that counts; the
// cases give the others 0.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
// Write is the bit 2: 6 has it (4 + 2), 4 does not.
constexpr std::uint16_t kRw = 6, kR = 4;

using Kind = platform::AclWriter::Kind;

struct AclCase {
    const char* name;
    QByteArray value;
    // The kGroupObj entry names no group, so a writer found through it is reported with this id,
    // as 50 is below.
    gid_t owningGroup;
    std::vector<std::pair<Kind, std::uint32_t>> writers; // nothing expected when unreadable is set
    bool unreadable = false;
};

TEST(PosixAclWriters, FindsEveryoneButRootThatMayWrite)
{
    // The mask limits named users and groups and the owning group: 6 & 4 leaves 4, so user 65534
    // cannot write under a read-only mask. The owner's entry grants write in every case, yet is
    // never expected as a writer. The cut entry is 12 bytes less 3, which ends inside the id.
    const AclCase cases[] = {
        {"the minimal ACL of mode 644", aclValue({{kUserObj, kRw, 0}, {kGroupObj, kR, 0}, {kOther, kR, 0}}), 0, {}},
        {"a named user who may write",
         aclValue({{kUserObj, kRw, 0}, {kUser, kRw, 65534}, {kGroupObj, kR, 0}, {kMask, kRw, 0}, {kOther, kR, 0}}),
         0,
         {{Kind::User, 65534}}},
        {"a named user the mask holds back",
         aclValue({{kUserObj, kRw, 0}, {kUser, kRw, 65534}, {kGroupObj, kR, 0}, {kMask, kR, 0}, {kOther, kR, 0}}),
         0,
         {}},
        {"a named group who may write",
         aclValue({{kUserObj, kRw, 0}, {kGroupObj, kR, 0}, {kGroup, kRw, 100}, {kMask, kRw, 0}, {kOther, kR, 0}}),
         0,
         {{Kind::Group, 100}}},
        {"root named is no other user",
         aclValue({{kUserObj, kRw, 0}, {kUser, kRw, 0}, {kGroupObj, kR, 0}, {kMask, kRw, 0}, {kOther, kR, 0}}),
         0,
         {}},
        {"the owning group of another user's group",
         aclValue({{kUserObj, kRw, 0}, {kGroupObj, kRw, 0}, {kMask, kRw, 0}, {kOther, kR, 0}}),
         50,
         {{Kind::Group, 50}}},
        {"everybody", aclValue({{kUserObj, kRw, 0}, {kGroupObj, kR, 0}, {kOther, kRw, 0}}), 0, {{Kind::Everybody, 0}}},
        {"another version", aclValue({{kUserObj, kRw, 0}}, 1), 0, {}, true},
        {"a cut entry", aclValue({{kUserObj, kRw, 0}}).chopped(3), 0, {}, true},
        {"nothing at all", QByteArray(), 0, {}, true},
    };
    for (const AclCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto writers = platform::posixAclWriters(c.value, platform::GroupId{c.owningGroup});
        // Unreadable must stay distinct from an empty list, which says that nobody else may write.
        if (c.unreadable) {
            EXPECT_FALSE(writers.has_value());
            continue;
        }
        ASSERT_TRUE(writers.has_value());
        // Compared as a vector, so order and duplicates count too; Everybody has to come with id
        // 0.
        std::vector<std::pair<Kind, std::uint32_t>> found;
        for (const platform::AclWriter& writer : *writers) {
            found.emplace_back(writer.kind, writer.id);
        }
        EXPECT_EQ(found, c.writers);
    }
}

TEST(UpdatersOwnFile, NamesTheSettingsLogStateAndStagingInAnySpelling)
{
    // Letter case, a leading "./" and backslashes make no difference, but the place does:
    // Davazire.inf counts at the top and not below data/. The folder must match as a whole name,
    // so "updates/" is not "Update/".
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {"Davazire.inf", true},
        {"DAVAZIRE.INF", true},
        {"./davazire.inf", true},
        {"autoupdate.ini", true},
        {"autoupdate.log", true},
        {"autoupdate.log.2", true},
        {".autoupdate.lock", true},
        {".autoupdate-release", true},
        {".autoupdate-installed\\RELEASE", true},
        {"Update/prog.exe", true},
        {"update\\bin\\prog.exe", true},
        {"version.ini", true},
        {"updatelog.txt", true},
        {"prog.exe", false},
        {"bin/prog.exe", false},
        {"updates/prog.exe", false},
        {"data/Davazire.inf", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUpdatersOwnFile(QString::fromUtf8(c.name)), c.own) << c.name;
    }
}

} // namespace
} // namespace au
