// The digest taken on another thread while a file is being written.
#include "common/error.h"
#include "update/fetch/trailing_digest.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

namespace {

using au::TrailingDigest;
using au::verify::Sha256;

QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    }
    return bytes;
}

class TrailingDigestTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_fd = ::open(m_dir.filePath(QStringLiteral("part")).toLocal8Bit().constData(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override { ::close(m_fd); }

    void append(QByteArrayView bytes) const
    {
        ASSERT_EQ(::write(m_fd, bytes.data(), static_cast<size_t>(bytes.size())), bytes.size());
    }

    QTemporaryDir m_dir;
    int m_fd = -1;
};

// Blocks of every size, reported as they are written, with and without bytes already in the file (a
// part being continued), give the digest of the whole file.
TEST_F(TrailingDigestTest, GivesTheDigestOfEveryByteWrittenBeforeAndDuring)
{
    const QByteArray content = patterned(9 * 1024 * 1024 + 777);
    for (const std::int64_t kept : {std::int64_t{0}, std::int64_t{3 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(kept);
        ASSERT_EQ(::ftruncate(m_fd, 0), 0);
        ASSERT_EQ(::lseek(m_fd, 0, SEEK_SET), 0);
        append(QByteArrayView(content).first(kept));
        TrailingDigest digest(m_fd, QStringLiteral("part"));
        digest.written(kept);
        std::int64_t end = kept;
        for (qsizetype size = 1; end < content.size(); size = size * 3 + 1) {
            const qsizetype block = std::min<qsizetype>(size % (2 * 1024 * 1024), content.size() - end);
            append(QByteArrayView(content).sliced(end, block));
            end += block;
            digest.written(end);
        }
        EXPECT_EQ(digest.finish(end), Sha256::of(content));
    }
}

TEST_F(TrailingDigestTest, AnEmptyFileHasTheDigestOfNothing)
{
    TrailingDigest digest(m_fd, QStringLiteral("part"));
    EXPECT_EQ(digest.finish(0), Sha256::of({}));
}

// Bytes that cannot be read back (the file is shorter than reported, or not open for reading) fail the
// digest with the file's name; they never give the digest of what happened to be read.
TEST_F(TrailingDigestTest, BytesThatCannotBeReadBackFailWithTheFilesName)
{
    append("only these");
    {
        TrailingDigest digest(m_fd, QStringLiteral("Update/big.bin.autoupdate-part"));
        digest.written(10);
        try {
            static_cast<void>(digest.finish(4096));
            FAIL() << "a digest of bytes that are not there";
        } catch (const au::FileWriteFailure& failure) {
            EXPECT_TRUE(QString::fromUtf8(failure.what()).contains(QStringLiteral("Update/big.bin.autoupdate-part")))
                << failure.what();
        }
    }
    const int writeOnly = ::open(m_dir.filePath(QStringLiteral("part")).toLocal8Bit().constData(), O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    TrailingDigest digest(writeOnly, QStringLiteral("part"));
    EXPECT_THROW(static_cast<void>(digest.finish(10)), au::FileWriteFailure);
    ::close(writeOnly);
}

// A transfer that fails half-way abandons the digest: destroying it unfinished ends its thread.
TEST_F(TrailingDigestTest, AnAbandonedDigestEndsItsThread)
{
    append(patterned(5 * 1024 * 1024));
    TrailingDigest digest(m_fd, QStringLiteral("part"));
    digest.written(5 * 1024 * 1024);
}

} // namespace
