// autoupdate-publish's patches, made as a publisher makes them: which patches a release leaves in the
// product folder, that each one makes the published file from its base, and that the reference tools
// still verify the folder.

#include "delta/patch_apply.h"
#include "harness/test_paths.h"
#include "verify/process_runner.h"
#include "verify/release_index.h"
#include "verify/sha256.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace au::delta {
namespace {

using test::ProcessResult;

// A real executable serves as test data; the build supplies its path through the macro.
QByteArray program()
{
    return test::readFile(QStringLiteral(AU_TOOL_PROGRAM));
}

// The same program built again after a small change: a few runs of bytes differ.
QByteArray nextBuild(QByteArray bytes, unsigned seed)
{
    // The generator is seeded with a fixed number, so the same input and seed give the same bytes
    // in each run.
    std::mt19937 generator(seed);
    // The seed also shifts where the runs start: seed 2 changes bytes 1200 to 1231, seed 3 bytes
    // 1300 to 1331, then again every 50000 bytes. Successive builds therefore change different
    // places, and the differences add up. The size never changes, and a run that would not fit
    // before the end is left out.
    for (qsizetype at = 1000 + static_cast<qsizetype>(seed) * 100; at + 32 < bytes.size(); at += 50000) {
        for (qsizetype i = at; i < at + 32; ++i) {
            bytes[i] = static_cast<char>(generator() & 0xFF);
        }
    }
    return bytes;
}

// The first 16 hex digits of the SHA-256, which is the part of the base's digest that a patch's
// file name carries.
QString hex16(const QByteArray& bytes)
{
    return QString::fromLatin1(verify::digestToHex(verify::Sha256::of(bytes)).left(16));
}

// Gives each test its own folder with a fresh key pair. Releases are assembled in "from",
// published to "prod", and their history lies by default beside it in "prod.history".
class PublishPatches : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The releases are signed with key.key and minisign later checks them with key.pub, so
        // both must exist before a test body runs. A fatal failure here makes googletest skip the
        // body.
        const ProcessResult made = tool(
            {QStringLiteral("keygen"), QStringLiteral("-p"), path("key.pub"), QStringLiteral("-s"), path("key.key")});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }

    [[nodiscard]] QString path(const QString& relative) const { return m_dir.filePath(relative); }
    [[nodiscard]] QString path(const char* relative) const { return path(QString::fromUtf8(relative)); }

    // Runs the publisher as a separate process, so the tests see what a caller sees: exit status,
    // output and the files left behind.
    static ProcessResult tool(const QStringList& arguments)
    {
        return test::runProgram(QStringLiteral(AU_PUBLISH_PROGRAM), arguments);
    }

    // Publishes prog and a readme as the given version. The result is returned unchecked, because
    // some callers expect a failure; extra arguments go at the end of the command line.
    ProcessResult release(int version, const QByteArray& prog, const QStringList& extra = {}) const
    {
        // Without this, files that an earlier release put into the folder would be published
        // again.
        QDir(path("from")).removeRecursively();
        test::writeFile(path("from/prog.exe"), prog);
        // The text holds the version number, so the readme differs in each release and is a
        // candidate for a patch too.
        test::writeFile(path("from/readme.txt"), "version " + QByteArray::number(version));
        return tool(QStringList{QStringLiteral("release"), QStringLiteral("--from"), path("from"),
                                QStringLiteral("--to"), path("prod"), QStringLiteral("--version"),
                                QString::number(version), QStringLiteral("--key"), path("key.key"),
                                QStringLiteral("--product"), QStringLiteral("prod")} +
                    extra);
    }

    // Lists the patches for one published file, sorted by name. A missing folder gives an empty
    // list, so a test that expects no patches should also check that the release succeeded.
    [[nodiscard]] QStringList patchesOf(const char* name) const
    {
        return QDir(path("prod/bin"))
            .entryList({QString::fromUtf8(name) + QStringLiteral(".from-*.zst")}, QDir::Files, QDir::Name);
    }

    // The patch turns base into the published file, and the signed list names it with its digest.
    void expectPatch(const QByteArray& base, const QByteArray& target) const
    {
        const QString name = QStringLiteral("bin/prog.exe.from-") + hex16(base) + QStringLiteral(".zst");
        QByteArray patch = test::readFile(path("prod/") + name);
        // A fatal assertion leaves only this helper; the calling test goes on with its next line.
        ASSERT_FALSE(patch.isEmpty()) << name.toStdString();
        // The builds differ in a few 32-byte runs per 50000 bytes, so a patch that really uses its
        // base stays far below a tenth of the file.
        EXPECT_LT(patch.size(), target.size() / 10);
        QBuffer patchDevice(&patch);
        patchDevice.open(QIODevice::ReadOnly);
        QByteArray result;
        QBuffer resultDevice(&result);
        resultDevice.open(QIODevice::WriteOnly);
        const PatchResult made = applyPatch(base, patchDevice, resultDevice, static_cast<std::uint64_t>(target.size()));
        EXPECT_EQ(made.digest, verify::Sha256::of(target));
        const QByteArray sums = test::readFile(path("prod/SHA256SUMS"));
        // The line has sha256sum's format: digest, two spaces, then the name relative to the
        // product folder.
        const QByteArray line = verify::digestToHex(verify::Sha256::of(patch)) + "  " + name.toUtf8();
        EXPECT_TRUE(sums.contains(line));
    }

    // Checks the folder with programs independent of the publisher. sha256sum runs inside prod
    // because the listed names are relative, and --strict makes a malformed line an error too. It
    // looks only at listed files, so an unlisted one would not be noticed here.
    void expectReferenceToolsAgree() const
    {
        const ProcessResult sha256sum = test::runProgram(
            QStringLiteral("sha256sum"),
            {QStringLiteral("--check"), QStringLiteral("--strict"), QStringLiteral("SHA256SUMS")}, {}, path("prod"));
        EXPECT_EQ(sha256sum.exitCode, 0) << sha256sum.out.toStdString() << sha256sum.err.toStdString();
        // With no signature file named, minisign reads the one beside the list,
        // SHA256SUMS.minisig.
        const ProcessResult minisign =
            test::runProgram(test::minisignProgram(), {QStringLiteral("-V"), QStringLiteral("-p"), path("key.pub"),
                                                       QStringLiteral("-m"), path("prod/SHA256SUMS")});
        EXPECT_EQ(minisign.exitCode, 0) << minisign.err.toStdString();
    }

    QTemporaryDir m_dir;
};

// Publishes four builds in a row with a limit of two versions. Release numbers run one ahead of
// the builds: release 2 holds v1 and release 5 holds v4, so the last release should have patches
// from v2 and v3 only.
TEST_F(PublishPatches, PatchesFromTheLastVersionsOfEachChangedFile)
{
    const QByteArray v1 = program();
    const QByteArray v2 = nextBuild(v1, 2);
    const QByteArray v3 = nextBuild(v2, 3);
    const QByteArray v4 = nextBuild(v3, 4);
    const QStringList deltaFrom{QStringLiteral("--delta-from"), QStringLiteral("2")};
    ASSERT_EQ(release(2, v1, deltaFrom).exitCode, 0);
    // The first release has no predecessor, so there is nothing to make a patch from.
    EXPECT_TRUE(patchesOf("prog.exe").isEmpty());
    ASSERT_EQ(release(3, v2, deltaFrom).exitCode, 0);
    EXPECT_EQ(patchesOf("prog.exe"),
              QStringList{QStringLiteral("prog.exe.from-") + hex16(v1) + QStringLiteral(".zst")});
    ASSERT_EQ(release(4, v3, deltaFrom).exitCode, 0);
    const ProcessResult fourth = release(5, v4, deltaFrom);
    ASSERT_EQ(fourth.exitCode, 0) << fourth.err.toStdString();
    EXPECT_TRUE(fourth.out.contains("patch\tbin/prog.exe.from-")) << fourth.out.toStdString();

    // The patches of the earlier versions made v3, which nobody is to install any more; v1 is more
    // than two versions back.
    QStringList expected{QStringLiteral("prog.exe.from-") + hex16(v2) + QStringLiteral(".zst"),
                         QStringLiteral("prog.exe.from-") + hex16(v3) + QStringLiteral(".zst")};
    // The names end in digests, whose order is not known beforehand, while patchesOf returns them
    // sorted.
    expected.sort();
    EXPECT_EQ(patchesOf("prog.exe"), expected);
    expectPatch(v2, v4);
    expectPatch(v3, v4);
    // The signed index announces exactly the patches that lie in the folder.
    const verify::ReleaseIndex index = verify::ReleaseIndex::parse(test::readFile(path("prod/RELEASE")));
    QList<QByteArray> announced;
    for (const verify::ReleasePatch& patch : index.patches()) {
        // Here the base appears with its full digest, though the file name holds only its
        // beginning.
        announced.append(patch.target + ' ' + verify::digestToHex(patch.base) + ' ' + patch.patchPath);
    }
    QList<QByteArray> expectedPatches;
    for (const QByteArray* base : {&v2, &v3}) {
        const verify::Digest digest = verify::Sha256::of(*base);
        expectedPatches.append("bin/prog.exe " + verify::digestToHex(digest) + ' ' +
                               verify::ReleaseIndex::patchPathOf("bin/prog.exe", digest));
    }
    // Only the expected list is sorted, so the comparison also requires the parsed index to give
    // its patches in this order.
    std::sort(expectedPatches.begin(), expectedPatches.end());
    EXPECT_EQ(announced, expectedPatches);
    // A small text file's patch is not smaller than the file, so it has none.
    EXPECT_TRUE(patchesOf("readme.txt").isEmpty());
    EXPECT_TRUE(test::readFile(path("prod.history/5/bin/prog.exe")) == v4);
    expectReferenceToolsAgree();
    // A count that is not a number ends with status 64, distinct from the 1 of the refused
    // releases below.
    EXPECT_EQ(release(6, v1, {QStringLiteral("--delta-from"), QStringLiteral("many")}).exitCode, 64);
}

// The first release keeps no history, so v1 exists only as the published file when the second one
// starts. The second must take its base from there, and must store it under version 2 in the
// folder given by --history.
TEST_F(PublishPatches, AProductFolderWithoutHistoryGetsPatchesFromItsPublishedFiles)
{
    const QByteArray v1 = program();
    const QByteArray v2 = nextBuild(v1, 5);
    ASSERT_EQ(release(2, v1, {QStringLiteral("--delta-from=0")}).exitCode, 0);
    EXPECT_FALSE(QFile::exists(path("prod.history")));
    const ProcessResult second = release(3, v2, {QStringLiteral("--history"), path("kept")});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    expectPatch(v1, v2);
    EXPECT_TRUE(test::readFile(path("kept/2/bin/prog.exe")) == v1);
    expectReferenceToolsAgree();
}

// Noise shares almost nothing with the old program, so a patch would save nothing. No --delta-from
// is given; the test above shows that patches are made by default, so their absence here comes
// from the content.
TEST_F(PublishPatches, AFileThatChangedThroughoutGetsNoPatch)
{
    ASSERT_EQ(release(2, program()).exitCode, 0);
    QByteArray other = program();
    std::mt19937 generator(9);
    for (char& byte : other) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    ASSERT_EQ(release(3, other).exitCode, 0);
    EXPECT_TRUE(patchesOf("prog.exe").isEmpty());
    expectReferenceToolsAgree();
}

struct RefusedRelease {
    const char* name;
    const char* file;    // in the release folder
    const char* history; // --history, relative to the test's folder; empty for the default
};

// The first file has the very form of a patch's name, 16 hex digits included. In the second case
// the file is ordinary and the place of the history is what gets the release refused.
const RefusedRelease kRefusedReleases[] = {
    {"file_named_like_a_patch", "prog.exe.from-0123456789abcdef.zst", ""},
    {"history_inside_the_product_folder", "other.exe", "prod/history"},
};

void PrintTo(const RefusedRelease& release, std::ostream* out)
{
    *out << release.name;
}

// Adds the parameter to the existing fixture, so the refusals start from the same folder and keys.
class PublishPatchesRefusal : public PublishPatches, public ::testing::WithParamInterface<RefusedRelease> {};

TEST_P(PublishPatchesRefusal, ChangesNothing)
{
    // A successful release comes first, so that there is a published state which the refused one
    // could damage.
    ASSERT_EQ(release(2, program()).exitCode, 0);
    const QByteArray sums = test::readFile(path("prod/SHA256SUMS"));
    test::writeFile(path("from/") + QString::fromUtf8(GetParam().file), "x");
    // The command line is built by hand because release() would empty the "from" folder and lose
    // the file just added.
    QStringList arguments{QStringLiteral("release"),
                          QStringLiteral("--from"),
                          path("from"),
                          QStringLiteral("--to"),
                          path("prod"),
                          QStringLiteral("--version"),
                          QStringLiteral("3"),
                          QStringLiteral("--key"),
                          path("key.key"),
                          QStringLiteral("--product"),
                          QStringLiteral("prod")};
    // An empty entry leaves the option out altogether instead of passing an empty path.
    if (*GetParam().history != '\0') {
        arguments << QStringLiteral("--history") << path(GetParam().history);
    }
    const ProcessResult refused = tool(arguments);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(refused.err.isEmpty());
    // An unchanged list alone would not show stray files, so the new version's manifest and the
    // history folder are looked for as well.
    EXPECT_TRUE(test::readFile(path("prod/SHA256SUMS")) == sums);
    EXPECT_FALSE(QFile::exists(path("prod/log/3.ini")));
    EXPECT_FALSE(QFile::exists(path("prod/history")));
}

INSTANTIATE_TEST_SUITE_P(Releases, PublishPatchesRefusal, ::testing::ValuesIn(kRefusedReleases),
                         [](const ::testing::TestParamInfo<RefusedRelease>& tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
} // namespace au::delta
