/*
 * Takes binary patches through their whole life: made from a base and a target, chosen by the
 * digest of the installed content, and applied in memory or to a file. Inputs come from seeded
 * generators, short literals or program files, so each result can be compared with a known target,
 * byte for byte and by SHA-256. The failure tests spoil one thing at a time (the patch, the base
 * or the size limit) and expect a PatchFailure with the matching problem. They also check that the
 * output keeps to its limit and that a failed attempt leaves no result file.
 */
#include "delta/mapped_file.h"
#include "delta/patch_apply.h"
#include "delta/patch_choice.h"
#include "delta/patch_make.h"
#include "harness/test_paths.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <zstd.h>

namespace au::delta {
namespace {

QByteArray program(const char* path)
{
    return test::readFile(QString::fromUtf8(path));
}

// The same size and seed give the same bytes each time, because the standard fixes the output of
// mt19937. The random_shifted case depends on this: it makes its base a second time inside the
// target. Such bytes hardly compress, so a small patch has to come from matches with the base.
QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 generator(seed);
    QByteArray bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// About one byte in a hundred changed, in runs of 64 bytes spread over the whole file, and a run of
// new bytes inserted in the middle, which moves everything after it: a new build of the same program.
QByteArray rebuilt(QByteArray bytes)
{
    // With a fixed seed, the same input gives the same target in each test that calls this.
    std::mt19937 generator(7);
    constexpr qsizetype kRun = 64;
    // Runs start at 3000 and then every 6400 bytes: 3000, 9400, 15800 and so on, and 64 of 6400
    // bytes is the one percent. Content of 3064 bytes or less gets no run at all.
    for (qsizetype at = 3000; at + kRun < bytes.size(); at += 100 * kRun) {
        for (qsizetype i = at; i < at + kRun; ++i) {
            bytes[i] = static_cast<char>(generator() & 0xFF);
        }
    }
    // With 300000 bytes the insertion is at 150000, and the second half moves up by 5000.
    // Comparing base and target at equal offsets would find next to nothing there, so the patch
    // must find moved content.
    bytes.insert(bytes.size() / 2, randomBytes(5000, 8));
    return bytes;
}

// Joins the pieces in the order makePatch hands them out and checks that the size it returns is
// their sum. The default limit is out of reach, so an absent size is a test failure here.
// value_or(0) lets the second check run even then, since EXPECT does not stop the function.
QByteArray makePatchBytes(QByteArrayView base, QByteArrayView target, std::uint64_t limit = UINT64_MAX)
{
    QByteArray patch;
    const auto size = makePatch(base, target, limit, [&patch](QByteArrayView piece) { patch.append(piece); });
    EXPECT_TRUE(size.has_value());
    EXPECT_EQ(size.value_or(0), static_cast<std::uint64_t>(patch.size()));
    return patch;
}

// Applies a patch in memory. When applyPatch throws, result keeps whatever was written up to then,
// which lets the callers check that the limit held.
PatchResult applyBytes(QByteArrayView base, const QByteArray& patchBytes, QByteArray& result, std::uint64_t limit)
{
    // QBuffer needs a modifiable array, and the caller's patch is const.
    QByteArray patchCopy = patchBytes;
    QBuffer patch(&patchCopy);
    patch.open(QIODevice::ReadOnly);
    QBuffer output(&result);
    output.open(QIODevice::WriteOnly);
    return applyPatch(base, patch, output, limit);
}

struct RoundTrip {
    const char* name;
    // Functions rather than contents, so that the program files are read and the large arrays made
    // when a test runs, not while the static table is initialised.
    std::function<QByteArray()> base;
    std::function<QByteArray()> target;
    double maxRatio; // largest patch size as a share of the target's size; 0 when not measured
};

// The ratios show that the base is really used. In random_shifted the target has 1048576 + 21
// bytes and the patch may take at most 10485, which random bytes reach only by being copied from
// the base. The tiny cases have no ratio, because the fixed cost of a patch would outweigh their
// content.
const RoundTrip kRoundTrips[] = {
    {"empty_to_empty", [] { return QByteArray(); }, [] { return QByteArray(); }, 0},
    {"empty_to_small", [] { return QByteArray(); }, [] { return QByteArray("a small file\n"); }, 0},
    {"small_to_empty", [] { return QByteArray("a small file\n"); }, [] { return QByteArray(); }, 0},
    {"small_text_edit", [] { return QByteArray("[file1]\nName=bin/a.exe\nSize=10\n"); },
     [] { return QByteArray("[file1]\nName=bin/a.exe\nSize=12\n"); }, 0},
    {"random_shifted", [] { return randomBytes(1 << 20, 1); },
     []() -> QByteArray { return QByteArray("inserted at the start") + randomBytes(1 << 20, 1); }, 0.01},
    {"tool_rebuilt", [] { return program(AU_TOOL_PROGRAM); }, [] { return rebuilt(program(AU_TOOL_PROGRAM)); }, 0.05},
    {"app_rebuilt", [] { return program(AU_APP_PROGRAM); }, [] { return rebuilt(program(AU_APP_PROGRAM)); }, 0.05},
    {"tool_to_publisher", [] { return program(AU_TOOL_PROGRAM); }, [] { return program(AU_PUBLISH_PROGRAM); }, 0.9},
    // Longer than the stretch after which applying to a file gives the pages behind it back.
    {"large_rebuilt", [] { return randomBytes(12 << 20, 3); }, [] { return rebuilt(randomBytes(12 << 20, 3)); }, 0.05},
};

void PrintTo(const RoundTrip& trip, std::ostream* out)
{
    *out << trip.name;
}

class PatchRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PatchRoundTrip, MakesTheTargetAgain)
{
    const QByteArray base = GetParam().base();
    const QByteArray target = GetParam().target();
    const QByteArray patch = makePatchBytes(base, target);
    if (GetParam().maxRatio > 0) {
        EXPECT_LE(static_cast<double>(patch.size()), GetParam().maxRatio * static_cast<double>(target.size()))
            << "patch of " << patch.size() << " bytes for " << target.size();
    }
    QByteArray result;
    // The limit is exactly the target's length, so a result that just reaches it must be accepted.
    // In small_to_empty that limit is 0.
    const PatchResult made = applyBytes(base, patch, result, static_cast<std::uint64_t>(target.size()));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of bytes on a mismatch.
    EXPECT_TRUE(result == target);
    EXPECT_EQ(made.size, static_cast<std::uint64_t>(target.size()));
    EXPECT_EQ(made.digest, verify::Sha256::of(target));
}

TEST_P(PatchRoundTrip, MakesTheTargetFileFromTheInstalledFile)
{
    const QTemporaryDir folder;
    const QByteArray base = GetParam().base();
    const QByteArray target = GetParam().target();
    QByteArray patch = makePatchBytes(base, target);
    test::writeFile(folder.filePath(QStringLiteral("installed")), base);
    QBuffer patchDevice(&patch);
    patchDevice.open(QIODevice::ReadOnly);
    // The digest belongs to the file written just above, so the check of the base passes and the
    // patch is really decoded.
    const PatchResult made =
        applyPatchToFile(folder.filePath(QStringLiteral("installed")), verify::Sha256::of(base), patchDevice,
                         folder.filePath(QStringLiteral("staged")), static_cast<std::uint64_t>(target.size()));
    EXPECT_EQ(made.digest, verify::Sha256::of(target));
    EXPECT_TRUE(test::readFile(folder.filePath(QStringLiteral("staged"))) == target);
}

INSTANTIATE_TEST_SUITE_P(Files, PatchRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(PatchMake, GivesUpOnceThePatchOutgrowsItsLimit)
{
    const QByteArray target = randomBytes(1 << 20, 3);
    qsizetype handed = 0;
    // The two random contents share nothing worth copying, so the patch would need about the
    // target's 1048576 bytes and passes the limit of 943718.
    const auto size = makePatch(randomBytes(1 << 20, 4), target, static_cast<std::uint64_t>(target.size()) * 9 / 10,
                                [&handed](QByteArrayView piece) { handed += piece.size(); });
    EXPECT_FALSE(size.has_value());
    // Pieces may have been handed out before makePatch gives up. A caller that gets no size must
    // therefore throw away what it has collected.
    EXPECT_LE(handed, target.size());
}

// The patch a client receives, and the base it holds, in every way it can go wrong.
struct Refusal {
    const char* name;
    // Gets the suite's good patch and returns the bytes that the client sees in its place.
    std::function<QByteArray(const QByteArray& patch)> received;
    bool otherBase;           // the installed file is another file than the patch was made from
    std::int64_t limitChange; // the signed size differs from the patch's result by this much
    PatchProblem problem;
};

// Inverting a byte is certain to change it, while a random new value could equal the old one. The
// range ends with the content: 16 bytes from offset 10 of a 20-byte array change only 10 to 19.
QByteArray flipped(QByteArray bytes, qsizetype at, qsizetype count)
{
    for (qsizetype i = at; i < at + count && i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(~bytes[i]);
    }
    return bytes;
}

// Input that stops early is Truncated, while anything after the end of the patch is Corrupt, even
// when it is a second complete copy of it. The last row sets the limit one byte below the result's
// length, the closest that a result can be to fitting.
const Refusal kRefusals[] = {
    {"empty_patch", [](const QByteArray&) { return QByteArray(); }, false, 0, PatchProblem::Truncated},
    {"cut_in_half", [](const QByteArray& p) { return p.left(p.size() / 2); }, false, 0, PatchProblem::Truncated},
    {"last_byte_missing", [](const QByteArray& p) { return p.chopped(1); }, false, 0, PatchProblem::Truncated},
    {"not_a_patch", [](const QByteArray&) { return randomBytes(4096, 5); }, false, 0, PatchProblem::Corrupt},
    {"damaged_middle", [](const QByteArray& p) { return flipped(p, p.size() / 2, 16); }, false, 0,
     PatchProblem::Corrupt},
    {"bytes_after_the_end", [](const QByteArray& p) { return p + "x"; }, false, 0, PatchProblem::Corrupt},
    {"second_frame_after_the_end", [](const QByteArray& p) { return p + p; }, false, 0, PatchProblem::Corrupt},
    {"other_base", [](const QByteArray& p) { return p; }, true, 0, PatchProblem::Corrupt},
    {"result_longer_than_signed", [](const QByteArray& p) { return p; }, false, -1, PatchProblem::TooLong},
};

void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class PatchRefusal : public ::testing::TestWithParam<Refusal> {
protected:
    // Runs once, before the suite's first test. The order counts: the target is derived from the
    // base, and the patch from both.
    static void SetUpTestSuite()
    {
        s_base = new QByteArray(program(AU_TOOL_PROGRAM));
        s_target = new QByteArray(rebuilt(*s_base));
        s_patch = new QByteArray(makePatchBytes(*s_base, *s_target));
    }
    static void TearDownTestSuite()
    {
        delete s_base;
        delete s_target;
        delete s_patch;
    }
    // Shared by all cases of both tests below, so a test must not change them; each damaged
    // version is a new array. As pointers they cost nothing until the suite is set up.
    static QByteArray* s_base;
    static QByteArray* s_target;
    static QByteArray* s_patch;
};

QByteArray* PatchRefusal::s_base = nullptr;
QByteArray* PatchRefusal::s_target = nullptr;
QByteArray* PatchRefusal::s_patch = nullptr;

TEST_P(PatchRefusal, FailsWithItsReason)
{
    const Refusal& refusal = GetParam();
    // The other base has the same length and the same first and last 1000 bytes, so neither its
    // size nor its ends give it away.
    const QByteArray base = refusal.otherBase ? flipped(*s_base, 1000, s_base->size() - 2000) : *s_base;
    // The sum is formed with signed numbers before the cast, so a change of -1 takes one byte off
    // the limit.
    const auto limit = static_cast<std::uint64_t>(s_target->size() + refusal.limitChange);
    QByteArray result;
    try {
        (void)applyBytes(base, refusal.received(*s_patch), result, limit);
        // FAIL returns from the test, so the length check at the end is reached only after a
        // refusal.
        FAIL() << "the patch was applied";
    } catch (const PatchFailure& failure) {
        EXPECT_EQ(failure.problem(), refusal.problem) << failure.what();
        EXPECT_FALSE(failure.text().isEmpty());
    }
    // A refused patch may already have written part of its result, but no more than the limit
    // allows.
    EXPECT_LE(static_cast<std::uint64_t>(result.size()), limit);
}

// The same refusals when the result is written to a file in place: the same reason, no result file
// left behind, the installed file as it was. The installed file's digest is the one asked for, so that
// a wrong base reaches the decoder.
TEST_P(PatchRefusal, FailsWithItsReasonWritingAFile)
{
    const Refusal& refusal = GetParam();
    const QByteArray base = refusal.otherBase ? flipped(*s_base, 1000, s_base->size() - 2000) : *s_base;
    const QTemporaryDir folder;
    const QString installed = folder.filePath(QStringLiteral("installed"));
    const QString staged = folder.filePath(QStringLiteral("staged"));
    test::writeFile(installed, base);
    QByteArray patch = refusal.received(*s_patch);
    QBuffer device(&patch);
    device.open(QIODevice::ReadOnly);
    try {
        (void)applyPatchToFile(installed, verify::Sha256::of(base), device, staged,
                               static_cast<std::uint64_t>(s_target->size() + refusal.limitChange));
        FAIL() << "the patch was applied";
    } catch (const PatchFailure& failure) {
        EXPECT_EQ(failure.problem(), refusal.problem) << failure.what();
    }
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_TRUE(test::readFile(installed) == base);
}

INSTANTIATE_TEST_SUITE_P(Patches, PatchRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& tested) {
                             return std::string(tested.param.name);
                         });

// Frees the context on every way out of the test, including a failed ASSERT, which returns early.
struct CCtxFree {
    void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};

// A patch whose header does not say how long the result is: the limit must hold while it streams.
TEST(PatchApply, StopsAtTheSignedSizeWhenTheHeaderDoesNotTell)
{
    const QByteArray base = randomBytes(200000, 9);
    // 500000 bytes: the first 200000 can be copied from the base, and the other 300000 are new and
    // have to be carried by the patch.
    const QByteArray target = base + randomBytes(300000, 10);
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    ASSERT_TRUE(ctx);
    // The whole input is given in one closing call, so zstd would know its length and write it
    // into the header, and the result could be refused before any decoding.
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0)));
    // The window a client allows for the smaller of the two limits below.
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, 18)));
    // zstd refers to the prefix without copying it, so base must stay alive and unchanged until
    // the frame is written. The prefix counts for that one frame only.
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(ctx.get(), base.data(), static_cast<std::size_t>(base.size()))));
    QByteArray patch(static_cast<qsizetype>(ZSTD_compressBound(static_cast<std::size_t>(target.size()))), '\0');
    ZSTD_outBuffer out{patch.data(), static_cast<std::size_t>(patch.size()), 0};
    ZSTD_inBuffer in{target.data(), static_cast<std::size_t>(target.size()), 0};
    // Zero means that the frame is complete and flushed; any other value would leave the patch
    // unfinished.
    ASSERT_EQ(ZSTD_compressStream2(ctx.get(), &out, &in, ZSTD_e_end), 0U);
    patch.truncate(static_cast<qsizetype>(out.pos));

    QByteArray result;
    EXPECT_EQ(applyBytes(base, patch, result, static_cast<std::uint64_t>(target.size())).digest,
              verify::Sha256::of(target));
    // Opening a QBuffer with WriteOnly does not empty its array, so the 500000 bytes of the first
    // run would stay and break the length check below.
    result.clear();
    // 201000 bytes, which falls 1000 bytes into the new part of the target.
    const auto limit = static_cast<std::uint64_t>(base.size() + 1000);
    try {
        (void)applyBytes(base, patch, result, limit);
        FAIL() << "the patch was applied";
    } catch (const PatchFailure& failure) {
        EXPECT_EQ(failure.problem(), PatchProblem::TooLong) << failure.what();
    }
    EXPECT_LE(static_cast<std::uint64_t>(result.size()), limit);

    // Written to a file in place, whose room is the signed size: a larger room still leaves the file
    // exactly as long as the result, a smaller one stops the patch and leaves no file.
    const QTemporaryDir folder;
    const QString installed = folder.filePath(QStringLiteral("installed"));
    const QString staged = folder.filePath(QStringLiteral("staged"));
    test::writeFile(installed, base);
    // Makes a new buffer for each call, since reading moves a device's position and the second
    // call must start at the patch's first byte.
    const auto applyToFile = [&](std::uint64_t signedSize) {
        QByteArray patchCopy = patch;
        QBuffer device(&patchCopy);
        device.open(QIODevice::ReadOnly);
        return applyPatchToFile(installed, verify::Sha256::of(base), device, staged, signedSize);
    };
    EXPECT_EQ(applyToFile(static_cast<std::uint64_t>(target.size() + 1000)).size,
              static_cast<std::uint64_t>(target.size()));
    EXPECT_TRUE(test::readFile(staged) == target);
    // The staged file of the successful run is still there at this point, so the check at the end
    // also shows that a failed attempt removes an earlier result.
    try {
        (void)applyToFile(limit);
        FAIL() << "the patch was applied to the file";
    } catch (const PatchFailure& failure) {
        EXPECT_EQ(failure.problem(), PatchProblem::TooLong) << failure.what();
    }
    EXPECT_FALSE(QFile::exists(staged));
}

// Gives each test its own folder with the base installed and a good patch in memory, so that a
// test spoils only the one thing it is about.
class PatchFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_base = randomBytes(300000, 11);
        m_target = rebuilt(m_base);
        m_patch = makePatchBytes(m_base, m_target);
        test::writeFile(installed(), m_base);
    }
    [[nodiscard]] QString installed() const { return m_folder.filePath(QStringLiteral("prog.exe")); }
    [[nodiscard]] QString staged() const { return m_folder.filePath(QStringLiteral("staged.exe")); }

    // Returns the problem that the patch was refused for. The digest asked for is that of m_base,
    // even when a test has replaced the installed file, and this difference is what produces
    // WrongBase. If nothing is thrown, ADD_FAILURE has already failed the test, so the Unreadable
    // returned then cannot pass for an expected result.
    PatchProblem applyExpectingFailure(QByteArray patch)
    {
        QBuffer device(&patch);
        device.open(QIODevice::ReadOnly);
        try {
            (void)applyPatchToFile(installed(), verify::Sha256::of(m_base), device, staged(),
                                   static_cast<std::uint64_t>(m_target.size()));
        } catch (const PatchFailure& failure) {
            return failure.problem();
        }
        ADD_FAILURE() << "the patch was applied";
        return PatchProblem::Unreadable;
    }

    QTemporaryDir m_folder;
    QByteArray m_base;
    QByteArray m_target;
    QByteArray m_patch;
};

TEST_F(PatchFile, RefusesAnInstalledFileChangedLocally)
{
    QByteArray changed = m_base;
    // One flipped bit keeps the length, so only the digest can tell the files apart. In the
    // refusal tests above the digest matches the wrong base, and the problem is Corrupt instead.
    changed[100] = static_cast<char>(changed[100] ^ 1);
    test::writeFile(installed(), changed);
    EXPECT_EQ(applyExpectingFailure(m_patch), PatchProblem::WrongBase);
    EXPECT_FALSE(QFile::exists(staged()));
    EXPECT_TRUE(test::readFile(installed()) == changed);
}

TEST_F(PatchFile, LeavesNoResultAfterAFailure)
{
    // A stale file at the staged path must go too, or it could be taken for the result of this
    // attempt.
    test::writeFile(staged(), "an earlier attempt");
    EXPECT_EQ(applyExpectingFailure(m_patch.left(m_patch.size() - 100)), PatchProblem::Truncated);
    EXPECT_FALSE(QFile::exists(staged()));
    EXPECT_TRUE(test::readFile(installed()) == m_base);
}

TEST_F(PatchFile, RefusesAMissingInstalledFile)
{
    QFile::remove(installed());
    EXPECT_EQ(applyExpectingFailure(m_patch), PatchProblem::Unreadable);
    EXPECT_FALSE(QFile::exists(staged()));
}

// The result file is the patch's only until it is finished: whatever ends it earlier (an exception on
// the way out of the decoder, a return) takes the file with it, and what was there before is gone too.
TEST(MappedResultFile, StaysOnlyWhenFinished)
{
    const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("staged"));
    // Zero has its own round because an empty file is a special case for memory mapping: POSIX
    // mmap refuses a length of 0.
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{5000}}) {
        test::writeFile(path, "an earlier attempt");
        try {
            // The exception destroys result before the handler is entered, so its destructor has
            // run by the time the path is checked.
            const MappedResultFile result(QFile::encodeName(path), capacity);
            EXPECT_TRUE(QFile::exists(path));
            throw PatchFailure(PatchProblem::Corrupt, QStringLiteral("the decoder gave up"));
        } catch (const PatchFailure&) {
        }
        EXPECT_FALSE(QFile::exists(path)) << capacity;

        {
            // The inner block ends the object's life before the file is read back, which shows
            // that the destructor leaves a finished file alone.
            MappedResultFile result(QFile::encodeName(path), capacity);
            // Only half of the room is used, so finish has to cut the file from 5000 to 2500
            // bytes. With a capacity of 0 nothing is written and an empty file must remain.
            const std::size_t size = capacity / 2;
            std::fill_n(result.data(), size, 'x');
            result.finish(size);
        }
        EXPECT_TRUE(test::readFile(path) == QByteArray(static_cast<qsizetype>(capacity / 2), 'x')) << capacity;
    }
}

// A result file that cannot be created is not there afterwards, and a folder in its place stays.
TEST(MappedResultFile, RefusesAPathItCannotCreate)
{
    const QTemporaryDir folder;
    for (const QString& path : {folder.filePath(QStringLiteral("missing/staged")), folder.path()}) {
        try {
            // The constructor takes the name in the file system's encoding, while the failure's
            // text is searched for the path as a QString.
            const MappedResultFile result(QFile::encodeName(path), 100);
            ADD_FAILURE() << "created " << path.toStdString();
        } catch (const PatchFailure& failure) {
            EXPECT_EQ(failure.problem(), PatchProblem::Unreadable);
            EXPECT_TRUE(failure.text().contains(path)) << failure.what();
        }
    }
    // The missing parent folder must not be created on the way to the failure.
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("missing"))));
    EXPECT_TRUE(QFileInfo(folder.path()).isDir());
}

struct Choice {
    const char* name;
    const char* installed; // content of the installed file; nullptr when there is none
    // An index into the offers listed in the test: 1 stands for the patch from "version 2".
    int offered;           // the offer expected, -1 for none
};

// The two matches stand at different positions, so a choice that went by position and ignored the
// content would fail one of them. The changed file begins with the whole text of version 2, yet
// gets no offer, because the digest covers all of its content.
const Choice kChoices[] = {
    {"no_installed_file", nullptr, -1},
    {"matches_the_second_offer", "version 2", 1},
    {"matches_the_first_offer", "version 1", 0},
    {"changed_locally", "version 2, changed here", -1},
};

void PrintTo(const Choice& choice, std::ostream* out)
{
    *out << choice.name;
}

class PatchChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(PatchChoice, TakesTheOfferForTheInstalledContent)
{
    const QTemporaryDir folder;
    const QString installed = folder.filePath(QStringLiteral("prog.exe"));
    if (GetParam().installed != nullptr) {
        test::writeFile(installed, GetParam().installed);
    }
    const std::vector<PatchOffer> offers{
        {verify::Sha256::of("version 1"), "bin/prog.exe.from-1.zst", 10},
        {verify::Sha256::of("version 2"), "bin/prog.exe.from-2.zst", 20},
    };
    // The digest goes straight on to the choice, even when there is no file, so a missing file has
    // to end as "no patch" and not as an error.
    const auto chosen = patchFor(installedDigest(installed), offers);
    if (GetParam().offered < 0) {
        EXPECT_FALSE(chosen.has_value());
    } else {
        // ASSERT rather than EXPECT, since the next line reads through the optional and must not
        // run when it is empty.
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->path, offers[static_cast<std::size_t>(GetParam().offered)].path);
    }
}

INSTANTIATE_TEST_SUITE_P(InstalledFiles, PatchChoice, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<Choice>& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace au::delta
