// The download of a row through a patch, against the harness's FTP server: the patch replaces the
// whole file when it applies to the installed file, and every way it can fail ends with the whole file
// in the same row, as if there had been no patch.

#include "../update/update_fixture.h"
#include "db/descramble.h"
#include "delta/patch_make.h"
#include "harness/test_paths.h"
#include "update/cli/command_line.h"
#include "update/form/ui_texts.h"
#include "verify/release_index.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <random>

namespace au::test {
namespace {

QByteArray build(unsigned version)
{
    std::mt19937 generator(1);
    QByteArray bytes(300000, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() % 16); // compressible like a program, unlike noise
    }
    // Each version changes a few runs of bytes of the one before.
    for (unsigned v = 2; v <= version; ++v) {
        for (qsizetype at = 1000 * v; at + 40 < bytes.size(); at += 30000) {
            for (qsizetype i = at; i < at + 40; ++i) {
                bytes[i] = static_cast<char>(generator() & 0xFF);
            }
        }
    }
    return bytes;
}

QByteArray patchFrom(const QByteArray& base, const QByteArray& target)
{
    QByteArray patch;
    (void)delta::makePatch(base, target, UINT64_MAX, [&patch](QByteArrayView piece) { patch.append(piece); });
    return patch;
}

// What happens to the patch between the publisher and the client.
enum class Twist { None, WrongResult, RemovedFromServer, DamagedOnServer };

struct PatchCase {
    const char* name;
    int installed; // the version of the installed prog.exe; 0 for none
    bool changedLocally;
    Twist twist;
    int patchFetched; // the version whose patch is fetched; 0 for none
    bool wholeFileFetched;
};

const PatchCase kCases[] = {
    {"two_versions_ahead", 1, false, Twist::None, 1, false},
    {"one_version_ahead", 2, false, Twist::None, 2, false},
    {"modified_locally", 1, true, Twist::None, 0, true},
    {"no_installed_file", 0, false, Twist::None, 0, true},
    {"patch_yields_a_wrong_result", 1, false, Twist::WrongResult, 1, true},
    // The server refuses the patch's SIZE, so its RETR is never sent.
    {"patch_removed_from_the_server", 1, false, Twist::RemovedFromServer, 0, true},
    {"patch_damaged_on_the_server", 1, false, Twist::DamagedOnServer, 1, true},
};

void PrintTo(const PatchCase& patchCase, std::ostream* out)
{
    *out << patchCase.name;
}

class PatchDownload : public UpdateTest, public ::testing::WithParamInterface<PatchCase> {
protected:
    // Release 3 of prog.exe, with patches from versions 1 and 2 announced in RELEASE and signed.
    void publish(Twist twist)
    {
        m_product.version(3, 1);
        m_product.file("bin/prog.exe", build(3));
        m_product.file("bin/readme.txt", "version 3");
        m_product.manifest("2.ini", {{"bin/readme.txt", "BIN", "9"}});
        m_product.manifest("3.ini", {{"bin/prog.exe", "BIN", "300000"}});
        verify::ReleaseIndex index;
        for (const int base : {1, 2}) {
            const QByteArray target = twist == Twist::WrongResult ? build(4) : build(3);
            const verify::Digest digest = verify::Sha256::of(build(static_cast<unsigned>(base)));
            const QByteArray path = verify::ReleaseIndex::patchPathOf("bin/prog.exe", digest);
            m_product.file(path, patchFrom(build(static_cast<unsigned>(base)), target));
            index.addPatch("bin/prog.exe", digest);
            m_patchPaths[base] = path;
        }
        QDirIterator it(m_product.folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            index.setSize(QDir(m_product.folder()).relativeFilePath(file).toUtf8(), QFileInfo(file).size());
        }
        m_product.file("RELEASE", index.format());
        m_product.sign(releaseKey());
        if (twist == Twist::RemovedFromServer) {
            QFile::remove(m_product.path(m_patchPaths[1]));
        }
        if (twist == Twist::DamagedOnServer) {
            QByteArray patch = readFile(m_product.path(m_patchPaths[1]));
            patch[patch.size() / 2] = static_cast<char>(patch[patch.size() / 2] ^ 0x55);
            m_product.file(m_patchPaths[1], patch);
        }
    }

    void install(const PatchCase& patchCase)
    {
        writeDavazire(1);
        if (patchCase.installed > 0) {
            QByteArray content = build(static_cast<unsigned>(patchCase.installed));
            if (patchCase.changedLocally) {
                content[5] = static_cast<char>(content[5] ^ 1);
            }
            writeFile(appFile(QStringLiteral("prog.exe")), content);
        }
    }

    QByteArray m_patchPaths[3];
};

TEST_P(PatchDownload, InstallsTheReleasedFile)
{
    const PatchCase& patchCase = GetParam();
    publish(patchCase.twist);
    startServer();
    install(patchCase);

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    // The rows are those of the manifests, whatever patches there are.
    ASSERT_EQ(updater().form().downloadRows().size(), 2);
    EXPECT_TRUE(updater().download());

    EXPECT_EQ(rowStatuses(), QStringList(2, texts::rowDone()));
    EXPECT_TRUE(readFile(appFile(QStringLiteral("prog.exe"))) == build(3));
    const QList<QByteArray> fetched = retrieved();
    const QByteArray whole = "/product/bin/prog.exe";
    EXPECT_EQ(fetched.contains(whole), patchCase.wholeFileFetched);
    for (const int version : {1, 2}) {
        EXPECT_EQ(fetched.contains("/product/" + m_patchPaths[version]), patchCase.patchFetched == version) << version;
    }
    // Nothing of the patch stays in the staging tree.
    EXPECT_TRUE(files(QStringLiteral("Update")).isEmpty()) << files(QStringLiteral("Update")).join(u',').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Installations, PatchDownload, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PatchCase>& tested) {
                             return std::string(tested.param.name);
                         });

// A link in place of the installed file, to a file outside that holds a patch's very base: the patch
// is neither chosen nor applied through it, the whole file is fetched, and the file outside is unchanged.
TEST_F(PatchDownload, ALinkInPlaceOfTheInstalledFileIsNoBase)
{
    publish(Twist::None);
    startServer();
    install({"", 0, false, Twist::None, 0, false});
    const QString decoy = m_root.path() + QStringLiteral("/decoy");
    writeFile(decoy + QStringLiteral("/prog.exe"), build(1));
    const auto outside = ownersAndContents(decoy);
    ASSERT_TRUE(QFile::link(decoy + QStringLiteral("/prog.exe"), appFile(QStringLiteral("prog.exe"))));

    updater().FormCreate();
    ASSERT_EQ(updater().lastCheckOutcome(), Updater::CheckOutcome::UpdatesAvailable)
        << updater().lastCheckFailure().toStdString();
    EXPECT_TRUE(updater().download());

    EXPECT_EQ(ownersAndContents(decoy), outside);
    EXPECT_FALSE(retrieved().contains("/product/" + m_patchPaths[1]));
    EXPECT_TRUE(retrieved().contains("/product/bin/prog.exe"));
    EXPECT_FALSE(QFileInfo(appFile(QStringLiteral("prog.exe"))).isSymLink());
    EXPECT_TRUE(readFile(appFile(QStringLiteral("prog.exe"))) == build(3));
}

// --check tells a site what the update will cost.
TEST_F(PatchDownload, CheckPrintsThePatchOfEachFile)
{
    publish(Twist::None);
    startServer();
    install({"", 2, false, Twist::None, 0, false});
    writeFile(appFile(QStringLiteral("autoupdate.ini")),
              "[deployment]\r\nftp_user=tester\r\nftp_password=" + ScrambleText("secret", m_deployment.scrambleKey) +
                  "\r\nftp_port=" + QByteArray::number(m_server->port()) +
                  "\r\npublic_key=" + releaseKey().publicKey().base64() + "\r\n");
    QString outText;
    QString errText;
    QTextStream out(&outText);
    QTextStream err(&errText);
    EXPECT_EQ(runCommandLine({QStringLiteral("autoupdate"), QStringLiteral("--check")}, m_appDir, out, err), 100)
        << errText.toStdString();
    const QStringList lines = outText.split(u'\n', Qt::SkipEmptyParts);
    const qint64 patchSize = QFile(m_product.path(m_patchPaths[2])).size();
    EXPECT_TRUE(lines.contains(QStringLiteral("patch: bin/prog.exe\t%1 of 300000").arg(patchSize)))
        << outText.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("patch: bin/readme.txt\tnone"))) << outText.toStdString();
}

} // namespace
} // namespace au::test
