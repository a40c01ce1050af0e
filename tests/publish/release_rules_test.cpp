// The publisher's pure rules: where a file lands at a site and which names there are a site's own, the
// manifests it reads and writes, the release notes as sites read them, what an upload removes, the
// settings file and the command line.
#include "command_line.h"
#include "common/error.h"
#include "harness/test_paths.h"
#include "publisher_settings.h"
#include "release_rules.h"
#include "upload_plan.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace au::publish {
namespace {

// A path as it stands in the site's folder, relative and with forward slashes, and what it should
// be taken for: the site's settings, the updater's state, or none of the site's own files.
struct SiteFileCase {
    const char* installed;
    SiteFile kind;
};

class SiteFileOf : public ::testing::TestWithParam<SiteFileCase> {};

TEST_P(SiteFileOf, TellsASitesOwnFilesInAnyCase)
{
    // The path is printed on failure because all cases share this one body.
    EXPECT_EQ(siteFileOf(GetParam().installed), GetParam().kind) << GetParam().installed;
}

// Names are matched whole and without regard to case: Davazire.inf.bak is no settings file. The
// log also counts with a number after it, as in autoupdate.log.1. A state folder covers what is
// below it, slash included, so update/nowlog/2.ini is state while Updates/x and a plain file
// called Update are not.
INSTANTIATE_TEST_SUITE_P(
    Names, SiteFileOf,
    ::testing::Values(
        SiteFileCase{"Davazire.inf", SiteFile::Settings}, SiteFileCase{"DAVAZIRE.INF", SiteFile::Settings},
        SiteFileCase{"autoupdate.ini", SiteFile::Settings}, SiteFileCase{"autoupdate.log", SiteFile::State},
        SiteFileCase{"autoupdate.log.1", SiteFile::State}, SiteFileCase{"AutoUpdate.Log.3", SiteFile::State},
        SiteFileCase{".autoupdate-release", SiteFile::State}, SiteFileCase{".autoupdate.lock", SiteFile::State},
        SiteFileCase{".autoupdate-install/journal", SiteFile::State}, SiteFileCase{"Update/prog.exe", SiteFile::State},
        SiteFileCase{"update/nowlog/2.ini", SiteFile::State}, SiteFileCase{"version.ini", SiteFile::State},
        // Below a folder of the product they are the product's own files.
        SiteFileCase{"data/Davazire.inf", SiteFile::None}, SiteFileCase{"data/version.ini", SiteFile::None},
        SiteFileCase{"data/autoupdate.log", SiteFile::None}, SiteFileCase{"Updates/x", SiteFile::None},
        SiteFileCase{"Update", SiteFile::None}, SiteFileCase{"prog.exe", SiteFile::None},
        SiteFileCase{"autoupdate", SiteFile::None}, SiteFileCase{"Davazire.inf.bak", SiteFile::None}));

TEST(InstalledPath, ProgramsLandAtTheTop)
{
    // The leading bin folder is dropped in any case, but only as a whole folder name, so binary/a
    // keeps its path. The result here is a name that siteFileOf counts as Settings, although the
    // release path bin/Davazire.inf is not at the top: a test for a site's own files has to use
    // the installed path.
    EXPECT_EQ(installedPathOf("bin/Davazire.inf"), "Davazire.inf");
    EXPECT_EQ(installedPathOf("BIN/prog.exe"), "prog.exe");
    EXPECT_EQ(installedPathOf("data/a.dat"), "data/a.dat");
    EXPECT_EQ(installedPathOf("binary/a"), "binary/a");
}

TEST(Manifest, ReadsAndWritesTheSectionsSitesRead)
{
    // The second name has a backslash and the third a type in small letters, to show that both
    // come through the round trip unchanged.
    const std::vector<ManifestLine> lines = {{"bin/prog.exe", "BIN", "10", "2027-01-01 08:00:00"},
                                             {"scripts\\12.sql", "SCRIPTS", "5", "2027-01-01 08:00:01"},
                                             {"data/a.dat", "data", "1", "2027-01-01 08:00:02"}};
    const QByteArray text = manifestTextOf(lines);
    EXPECT_TRUE(text.startsWith("[file1]\r\nName=bin/prog.exe\r\ntype=BIN\r\nSize=10\r\n")) << text.toStdString();
    // The added section has a type but no Name and is passed over, so four sections give three
    // lines.
    const std::vector<ManifestLine> read = readManifestLines(QByteArray(text + "[empty]\r\ntype=BIN\r\n"));
    ASSERT_EQ(read.size(), 3U);
    EXPECT_EQ(read[1].name, "scripts\\12.sql");
    // The name keeps its backslash as read, and signedPath gives the form with forward slashes.
    // Were the name itself changed on reading, writing the lines again would not give the same
    // text, which the last check asks for.
    EXPECT_EQ(read[1].signedPath(), "scripts/12.sql");
    EXPECT_EQ(read[0].signedPath(), "bin/prog.exe");
    EXPECT_EQ(manifestTextOf(read), text);
}

// The label becomes part of the test's name, so it has to be unique and made of letters and
// digits. The refusalNames text is looked at in refused cases alone and is left empty in the
// others.
struct NotesCase {
    const char* label;
    QByteArray notes;
    QByteArray gbk; // empty: refused
    const char* refusalNames;
};

class NotesInGbk : public ::testing::TestWithParam<NotesCase> {};

TEST_P(NotesInGbk, AreWhatSitesCanRead)
{
    if (GetParam().gbk.isEmpty()) {
        // Caught by hand instead of with EXPECT_THROW because the message matters: it must name
        // the character and the notes file. If nothing is thrown, FAIL records that and leaves the
        // test.
        try {
            (void)notesInGbk(GetParam().notes, QStringLiteral("notes.txt"));
            FAIL() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_TRUE(failure.text().contains(QString::fromUtf8(GetParam().refusalNames)))
                << failure.text().toStdString();
            EXPECT_TRUE(failure.text().contains(QStringLiteral("notes.txt")));
        }
        // Without this return a refused case would go on to the comparison below and call
        // notesInGbk again, which would throw out of the test.
        return;
    }
    EXPECT_EQ(notesInGbk(GetParam().notes, QStringLiteral("notes.txt")), GetParam().gbk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotesInGbk,
    ::testing::Values(NotesCase{"Utf8", "\xe7\x89\x88\xe6\x9c\xac 3\r\n", "\xb0\xe6\xb1\xbe 3\r\n", ""},
                      NotesCase{"Utf8WithByteOrderMark", "\xef\xbb\xbf\xe7\x89\x88\xe6\x9c\xac", "\xb0\xe6\xb1\xbe",
                                ""},
                      NotesCase{"AsciiWithByteOrderMark", "\xef\xbb\xbfversion 3", "version 3", ""},
                      NotesCase{"GbkAlready", "\xb0\xe6\xb1\xbe 3\r\n", "\xb0\xe6\xb1\xbe 3\r\n", ""},
                      NotesCase{"Ascii", "version 3\n", "version 3\n", ""},
                      // An emoji and a character GBK has no code for are refused, naming the character and its line.
                      NotesCase{"Emoji", "\xe7\x89\x88\xe6\x9c\xac\nnew \xf0\x9f\x98\x80\n", "", "U+1F600) on line 2"},
                      NotesCase{"Korean", "\xed\x95\x9c", "", "U+D55C"}),
    [](const auto& tested) { return std::string(tested.param.label); });

TEST(UploadRemovals, OnlyWhatAReleasePutThereUnlessAsked)
{
    // The release to upload: one program with its digest, and the digest list and its signature,
    // which have no digest of their own.
    const std::map<QByteArray, LocalFile> local = {{"bin/a.exe", {1, verify::Sha256::of("a"), {}}},
                                                   {"SHA256SUMS", {1, std::nullopt, "s"}},
                                                   {"SHA256SUMS.minisig", {1, std::nullopt, "m"}}};
    ServerView server;
    server.folders = {"", "bin", ".hidden"};
    server.files = {{"bin/a.exe", 1},        {"bin/old.dll", 1}, {"README", 1},
                    {".ftpquota", 1},        {".hidden/x", 1},   {"bin/.a.exe.au-upload", 1},
                    {"bin/.b.au-upload", 1}, {"SHA256SUMS", 1},  {"SHA256SUMS.minisig", 1}};
    // What the server's own list says an earlier release put there. It names bin/old.dll, which
    // the new release lacks, so that file is removed; README is on the server but not in the list,
    // so it is kept.
    server.digests = {{"bin/a.exe", verify::Sha256::of("a")}, {"bin/old.dll", verify::Sha256::of("o")}};
    using Paths = std::vector<QByteArray>;
    const UploadPlan plain = planUpload(local, server);
    // A temporary file of an earlier run is the tool's own, whichever file it was for.
    EXPECT_EQ(plain.removals, (Paths{"bin/.a.exe.au-upload", "bin/.b.au-upload", "bin/old.dll"}));
    EXPECT_EQ(plain.kept, (Paths{".ftpquota", ".hidden/x", "README"}));
    // With the first option set, README goes too although no release put it there. Names that
    // begin with a dot, or lie in such a folder, are still kept.
    const UploadPlan deleting = planUpload(local, server, {true, {}});
    EXPECT_EQ(deleting.removals, (Paths{"README", "bin/.a.exe.au-upload", "bin/.b.au-upload", "bin/old.dll"}));
    EXPECT_EQ(deleting.kept, (Paths{".ftpquota", ".hidden/x"}));
    // Naming a file removes it even if it is hidden, and nothing else changes: README stays, as in
    // the plain plan. The expected paths are in byte order, which puts the dot before capitals and
    // capitals before small letters.
    const UploadPlan named = planUpload(local, server, {false, {".ftpquota"}});
    EXPECT_EQ(named.removals, (Paths{".ftpquota", "bin/.a.exe.au-upload", "bin/.b.au-upload", "bin/old.dll"}));
    // A server list nobody may believe says nothing about what a release put there (and a.exe goes up
    // again, through its temporary file).
    server.digests.clear();
    // With no digests, bin/old.dll can no longer be traced to a release and stays. The temporary
    // file of b still goes, being known by its name, while that of a.exe is left out because the
    // upload is about to write it.
    EXPECT_EQ(planUpload(local, server).removals, (Paths{"bin/.b.au-upload"}));
}

TEST(PublisherSettings, ReadsTheProductAndEveryServerInOrder)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("vendor.ini"));
    // The text mixes both comment signs, ; and #, with relative and absolute paths and two
    // servers, the second without a password file or a tls line.
    test::writeFile(
        file,
        "; where this product is published\r\n[product]\r\nfolder=product\r\npath=/qmxt_autoupdate/"
        "yaodian/\r\nkey=keys/release.key\r\nexpires=30d\r\nrollout_days=7\r\n# servers\r\n[server primary]\r\naddress="
        "ftp://vendor@ftp.example.com/qmxt_autoupdate/yaodian\r\npassword_file=/etc/pw\r\ntls=required\r\n"
        "[server mirror]\r\naddress=ftp://m@mirror.example.net/pub/yaodian\r\npassive=1\r\n");
    const auto settings = loadPublisherSettings(fs::path(file.toStdString()));
    ASSERT_TRUE(settings);
    // Relative paths count from the folder of the settings file and not from the working
    // directory, so product becomes a folder beside vendor.ini. An absolute path such as /etc/pw
    // below is taken as it is.
    EXPECT_EQ(settings->folder, fs::path(folder.path().toStdString()) / "product");
    EXPECT_EQ(settings->key, fs::path(folder.path().toStdString()) / "keys/release.key");
    EXPECT_EQ(settings->product, "/qmxt_autoupdate/yaodian/");
    EXPECT_EQ(settings->expires, "30d");
    EXPECT_EQ(settings->rolloutDays, "7");
    ASSERT_EQ(settings->servers.size(), 2U);
    EXPECT_EQ(settings->servers[0].name, QStringLiteral("primary"));
    EXPECT_FALSE(settings->servers[0].mirror);
    EXPECT_EQ(settings->servers[0].passwordFile, fs::path("/etc/pw"));
    EXPECT_EQ(settings->servers[0].tls, "required");
    EXPECT_TRUE(settings->servers[1].mirror);
    EXPECT_TRUE(settings->servers[1].passive);
}

TEST(PublisherSettings, RefusesWhatItDoesNotKnowNamingIt)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("vendor.ini"));
    // Each text has one mistake, and names is the part of the message that must point to it. A key
    // without a value is refused, not treated as absent. In the last case [PRODUCT] repeats
    // [product], since section names are compared without regard to case.
    const struct {
        QByteArray text;
        const char* names;
    } cases[] = {
        {"[product]\r\nfoldr=x\r\n", "the key foldr"},
        {"[product]\r\npath=\r\n", "path has no value"},
        {"[products]\r\npath=x\r\n", "[products]"},
        {"[server a]\r\npassword_file=x\r\n", "needs its address"},
        {"[server a]\r\naddress=ftp://u@h/p\r\npassive=yes\r\n", "passive is 1 or 0"},
        {"[product]\r\npath=x\r\n[PRODUCT]\r\nkey=y\r\n", "given twice"},
    };
    for (const auto& c : cases) {
        test::writeFile(file, c.text);
        try {
            (void)loadPublisherSettings(fs::path(file.toStdString()));
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.text.toStdString();
        } catch (const Failure& failure) {
            EXPECT_TRUE(failure.text().contains(QString::fromUtf8(c.names))) << failure.text().toStdString();
            EXPECT_TRUE(failure.text().contains(file)) << failure.text().toStdString();
        }
    }
}

TEST(PublisherCommandLine, TakesRepeatedListsAndTheVersion)
{
    // Both ways of giving a value, after a space and after an equals sign, add to the same list in
    // the order given, and the word left over is a positional argument.
    const CommandLine retract = parseCommandLine({"retract", "--file", "bin/a.dll", "--file=bin/b.dll", "product"});
    EXPECT_EQ(retract.list("--file"), (std::vector<std::string>{"bin/a.dll", "bin/b.dll"}));
    EXPECT_EQ(retract.positional, std::vector<std::string>{"product"});
    EXPECT_TRUE(parseCommandLine({"--version"}).version);
    EXPECT_EQ(parseCommandLine({"upload"}).positional.size(), 0U);
    // An upload may have no positional argument at all, but three are too many. The next line
    // shows that --key, unlike --file, may be given once only.
    EXPECT_THROW((void)parseCommandLine({"upload", "a", "b", "c"}), UsageError);
    EXPECT_THROW((void)parseCommandLine({"sign", "--key", "a", "--key", "b"}), UsageError);
    EXPECT_THROW((void)parseCommandLine({"renew", "--product", "x"}), UsageError);
    // Every option the help describes is one a command takes, and the other way round.
    const QByteArray usage = usageText();
    // The list is kept by hand: a new option or command has to be added here before the test looks
    // for it in the help text.
    for (const char* option : {"--settings",
                               "--ship-site-settings",
                               "--delete-file",
                               "--mirror",
                               "--newest",
                               "--file",
                               "--delete",
                               "--upload",
                               "--history",
                               "--delta-from",
                               "--public-key",
                               "--tls-fingerprint",
                               "--tls-ca",
                               "--passive",
                               "--password-file",
                               "--renew",
                               "--force",
                               "--product",
                               "--expires",
                               "--notes",
                               "--data-version",
                               "--check",
                               "--version",
                               "--rollout-days",
                               "--critical",
                               "--new-key",
                               "halt",
                               "resume",
                               "rotate-key"}) {
        EXPECT_TRUE(usage.contains(option)) << option;
    }
    // The next key is named, and only signing commands take the rollout and --new-key.
    EXPECT_THROW((void)parseCommandLine({"rotate-key"}), UsageError);
    EXPECT_EQ(parseCommandLine({"rotate-key", "-p", "next.pub"}).value("-p"), "next.pub");
    EXPECT_THROW((void)parseCommandLine({"halt", "--rollout-days", "7"}), UsageError);
    EXPECT_THROW((void)parseCommandLine({"upload", "--new-key"}), UsageError);
    // A flag takes no value, so --critical can stand last on the line.
    EXPECT_TRUE(parseCommandLine({"release", "--from", "r", "--version", "3", "--critical"}).flag("--critical"));
}

} // namespace
} // namespace au::publish
