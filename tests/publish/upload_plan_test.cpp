// What an upload sends, in which order, and what it removes; and the address it is given.
#include "command_line.h"
#include "upload_plan.h"

#include <gtest/gtest.h>

namespace au::publish {
namespace {

verify::Digest digestOf(char seed)
{
    return verify::Sha256::of(QByteArray(1, seed));
}

LocalFile listed(std::int64_t size, char seed)
{
    return {size, digestOf(seed), {}};
}

LocalFile whole(const QByteArray& content)
{
    return {content.size(), std::nullopt, content};
}

// Release 3 on the publisher's disk; the server holds release 2, which differs in a.exe, the manifest,
// RELEASE, the list, its signature and version.ini.
std::map<QByteArray, LocalFile> release3()
{
    return {{"bin/a.exe", listed(10, 'a')},
            {"bin/b.exe", listed(20, 'b')},
            {"bin/a.exe.from-0123456789abcdef.zst", listed(3, 'p')},
            {"bin/updatelog.txt", listed(5, 'n')},
            {"log/2.ini", listed(30, '2')},
            {"log/3.ini", listed(31, '3')},
            {"data/new/deep.txt", listed(4, 'd')},
            {"RELEASE", listed(40, 'R')},
            {"version.ini", {50, digestOf('v'), "client_version=3"}},
            {"SHA256SUMS", whole("sums 3")},
            {"SHA256SUMS.minisig", whole("sig 3")}};
}

ServerView release2()
{
    ServerView server;
    server.folders = {"", "bin", "log", "data"};
    server.files = {
        {"bin/a.exe", 10},   {"bin/b.exe", 20},           {"bin/updatelog.txt", 5},   {"log/2.ini", 30},
        {"RELEASE", 40},     {"version.ini", 50},         {"SHA256SUMS", 6},          {"SHA256SUMS.minisig", 5},
        {"bin/gone.dll", 7}, {"bin/.a.exe.au-upload", 3}, {"log/.9.ini.au-upload", 1}};
    server.digests = {{"bin/a.exe", digestOf('A')},         {"bin/b.exe", digestOf('b')},
                      {"bin/updatelog.txt", digestOf('n')}, {"log/2.ini", digestOf('2')},
                      {"RELEASE", digestOf('r')},           {"version.ini", digestOf('w')},
                      {"bin/gone.dll", digestOf('g')}};
    server.contents = {{"SHA256SUMS", "sums 2"}, {"SHA256SUMS.minisig", "sig 2"}, {"version.ini", "client_version=2"}};
    return server;
}

using Paths = std::vector<QByteArray>;

TEST(UploadPlan, SendsWhatDiffersInPublishingOrderAndRemovesLast)
{
    const UploadPlan plan = planUpload(release3(), release2());
    EXPECT_EQ(plan.folders, (Paths{"data/new"}));
    // The release's files and patches, then the manifests and notes, RELEASE, the list, its signature,
    // and version.ini last. b.exe, log/2.ini and the notes are on the server already.
    EXPECT_EQ(plan.sends, (Paths{"bin/a.exe", "bin/a.exe.from-0123456789abcdef.zst", "data/new/deep.txt", "log/3.ini",
                                 "RELEASE", "SHA256SUMS", "SHA256SUMS.minisig", "version.ini"}));
    // a.exe's temporary file is overwritten and renamed by this run; the other one is left from elsewhere.
    EXPECT_EQ(plan.removals, (Paths{"bin/gone.dll", "log/.9.ini.au-upload"}));
}

// The server in the states an upload broken off can leave, and what the next run sends then.
struct ResumeCase {
    const char* name;
    std::function<void(ServerView&)> change;
    Paths sends;
};

class UploadPlanResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(UploadPlanResume, SendsOnlyWhatIsStillMissing)
{
    ServerView server;
    for (const auto& [path, file] : release3()) {
        server.files[path] = file.size;
        if (file.digest) {
            server.digests[path] = *file.digest;
        }
        if (!file.content.isEmpty()) {
            server.contents[path] = file.content;
        }
        for (QByteArrayView folder = path; folder.contains('/');) {
            folder = folder.first(folder.lastIndexOf('/'));
            server.folders.insert(folder.toByteArray());
        }
    }
    server.folders.insert("");
    GetParam().change(server);
    const UploadPlan plan = planUpload(release3(), server);
    EXPECT_EQ(plan.sends, GetParam().sends);
    EXPECT_TRUE(plan.folders.empty());
    EXPECT_TRUE(plan.removals.empty());
}

INSTANTIATE_TEST_SUITE_P(
    States, UploadPlanResume,
    ::testing::Values(
        ResumeCase{"Published", [](ServerView&) {}, {}},
        // Broken off after the list was renamed: the list names the new version.ini, but the server's
        // copy is still the old one of the same size, which only its bytes tell.
        ResumeCase{"ListPlacedVersionNot",
                   [](ServerView& s) {
                       s.contents["version.ini"] = "client_version=2";
                       s.contents["SHA256SUMS.minisig"] = "sig 2";
                   },
                   {"SHA256SUMS.minisig", "version.ini"}},
        // A file the list names with its size but another digest: a file changed behind the list's back.
        ResumeCase{"DigestDiffers", [](ServerView& s) { s.digests["bin/b.exe"] = digestOf('x'); }, {"bin/b.exe"}},
        // The list's digest but another size: the file on the server is not the one listed.
        ResumeCase{"SizeDiffers", [](ServerView& s) { s.files["bin/b.exe"] = 19; }, {"bin/b.exe"}},
        ResumeCase{"FileMissing", [](ServerView& s) { s.files.erase("log/3.ini"); }, {"log/3.ini"}},
        // A server list nobody may believe names no digests: every listed file counts as different.
        ResumeCase{"ListNotBelieved",
                   [](ServerView& s) { s.digests.clear(); },
                   {"bin/a.exe", "bin/a.exe.from-0123456789abcdef.zst", "bin/b.exe", "data/new/deep.txt",
                    "bin/updatelog.txt", "log/2.ini", "log/3.ini", "RELEASE"}}),
    [](const ::testing::TestParamInfo<ResumeCase>& tested) { return std::string(tested.param.name); });

TEST(UploadPlan, RanksAndTemporaryNames)
{
    const std::vector<std::pair<QByteArray, int>> ranks = {
        {"bin/prog.exe", 0},  {"scripts/12.sql", 0}, {"bin/prog.exe.from-0011223344556677.zst", 0},
        {"log/sub/3.ini", 0}, {"log/3.ini", 1},      {"bin/updatelog.txt", 1},
        {"RELEASE", 2},       {"SHA256SUMS", 3},     {"SHA256SUMS.minisig", 4},
        {"version.ini", 5},   {"sub/version.ini", 0}};
    for (const auto& [path, rank] : ranks) {
        EXPECT_EQ(publishingRank(path), rank) << path.toStdString();
    }
    EXPECT_EQ(temporaryNameOf("log/3.ini"), "log/.3.ini.au-upload");
    EXPECT_EQ(temporaryNameOf("version.ini"), ".version.ini.au-upload");
    EXPECT_TRUE(isTemporaryName(temporaryNameOf("a/b/c.txt")));
    EXPECT_FALSE(isTemporaryName("a/b.au-upload"));
    EXPECT_FALSE(isTemporaryName(".profile"));
}

struct AddressCase {
    const char* url;
    std::optional<UploadTarget> target; // nothing: refused
};

class UploadAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UploadAddress, ParsesOrRefuses)
{
    const AddressCase& c = GetParam();
    if (c.target) {
        EXPECT_EQ(parseUploadUrl(c.url), *c.target);
    } else {
        EXPECT_THROW((void)parseUploadUrl(c.url), UsageError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadAddress,
    ::testing::Values(
        AddressCase{"ftp://vendor@ftp.example.com/qmxt_autoupdate/yaodian",
                    UploadTarget{QStringLiteral("ftp.example.com"), 21, "vendor", "/qmxt_autoupdate/yaodian/", {}}},
        AddressCase{"ftp://vendor@127.0.0.1:2121/product/",
                    UploadTarget{QStringLiteral("127.0.0.1"), 2121, "vendor", "/product/", {}}},
        AddressCase{"ftp://v%40x@[::1]:21/a%20b", UploadTarget{QStringLiteral("::1"), 21, "v@x", "/a b/", {}}},
        AddressCase{"ftp://vendor:secret@host/product", std::nullopt}, // a password on the command line
        AddressCase{"ftp://vendor:@host/product", std::nullopt},
        AddressCase{"ftp://host/product", std::nullopt},                // no user
        AddressCase{"ftp://vendor@host/", std::nullopt},                // no product folder
        AddressCase{"ftp://vendor@host/a/../b", std::nullopt},          // leaves the folder
        AddressCase{"ftp://vendor@host/a%0D%0ADELE%20x", std::nullopt}, // a command smuggled in
        AddressCase{"ftp://vendor@host:0/a", std::nullopt}, AddressCase{"sftp://vendor@host/a", std::nullopt},
        AddressCase{"ftp://vendor@host/a?x=1", std::nullopt},
        // A folder of this machine: a web server's document root, a stick, as file:// or as the path.
        AddressCase{"file:///var/www/html/qmxt/yaodian/",
                    UploadTarget{{}, 21, {}, "/var/www/html/qmxt/yaodian/", "/var/www/html/qmxt/yaodian"}},
        AddressCase{"file://localhost/media/usb/a%20b", UploadTarget{{}, 21, {}, "/media/usb/a b/", "/media/usb/a b"}},
        AddressCase{"/media/usb/qmxt/yaodian",
                    UploadTarget{{}, 21, {}, "/media/usb/qmxt/yaodian/", "/media/usb/qmxt/yaodian"}},
        AddressCase{"/srv/a%20b", UploadTarget{{}, 21, {}, "/srv/a%20b/", "/srv/a%20b"}}, // a path is its bytes
        AddressCase{"file://fileserver/share/yaodian", std::nullopt},                     // another machine's folder
        AddressCase{"file:/srv/yaodian", std::nullopt}, AddressCase{"file:///", std::nullopt},
        AddressCase{"/", std::nullopt}, AddressCase{"/srv/../etc", std::nullopt},
        AddressCase{"file:///srv/./yaodian", std::nullopt}, AddressCase{"/srv//yaodian", std::nullopt},
        AddressCase{"file:///srv/yaodian?x=1", std::nullopt}),
    [](const ::testing::TestParamInfo<AddressCase>& tested) { return "Case" + std::to_string(tested.index); });

} // namespace
} // namespace au::publish
