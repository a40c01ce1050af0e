// A QtTest program whose functions each make one helper of the harness fail; harness_test runs them one
// at a time and expects each but the control to fail. It is no test of its own.
#include "harness/queued_prompts.h"
#include "harness/test_paths.h"

#include <QTemporaryDir>
#include <QtTest>

class FailureProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void control()
    {
        QTemporaryDir dir;
        au::test::writeFile(dir.filePath(QStringLiteral("f")), "x");
        QCOMPARE(au::test::readFile(dir.filePath(QStringLiteral("f"))), QByteArray("x"));
    }
    void readFileOfAMissingFile() { (void)au::test::readFile(QStringLiteral("/nonexistent/probe-file")); }
    void writeFileBelowAFile()
    {
        QTemporaryDir dir;
        au::test::writeFile(dir.filePath(QStringLiteral("f")), "x");
        au::test::writeFile(dir.filePath(QStringLiteral("f/below")), "x");
    }
    void strictQuestion()
    {
        au::test::QueuedPrompts prompts;
        prompts.strict = true;
        QVERIFY(!prompts.confirm(QStringLiteral("probe question")));
    }
    void strictFailureBox()
    {
        au::test::QueuedPrompts prompts;
        prompts.strict = true;
        prompts.failure(QStringLiteral("probe failure"));
    }
};

QTEST_GUILESS_MAIN(FailureProbe)
#include "failure_probe_qt.moc"
