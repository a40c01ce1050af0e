#include "net/local_file_writer.h"

#include "common/error.h"
#include "platform/unique_fd.h"

#include <QFile>

namespace au::net {

namespace {

// A large file's write-back is started while its data still arrives, so that the flush before the
// install does not have the whole file still to write.
constexpr std::int64_t kWriteBackChunk = 8 * 1024 * 1024;

} // namespace

LocalFileWriter::LocalFileWriter(QFile& file, QString shownName)
    : m_file(file)
    , m_shownName(std::move(shownName))
{
}

void LocalFileWriter::keepFirst(std::int64_t length)
{
    if (m_file.size() != length && !m_file.resize(length)) {
        throw LocalFileFailure(reason::kDisk,
                               AU_TR("ftp", "Cannot cut the local file %1: %2").arg(m_shownName, m_file.errorString()));
    }
    if (m_file.pos() != length && !m_file.seek(length)) {
        throw LocalFileFailure(
            reason::kDisk,
            AU_TR("ftp", "Cannot continue the local file %1: %2").arg(m_shownName, m_file.errorString()));
    }
    m_written = length;
    m_writeBackStart = length;
}

void LocalFileWriter::write(QByteArrayView block)
{
    // A disk that fills up takes the first part of a write without an error; the write of the rest
    // then fails and names the cause.
    qint64 done = 0;
    while (done < block.size()) {
        const qint64 count = m_file.write(block.data() + done, block.size() - done);
        if (count <= 0) {
            throw LocalFileFailure(
                reason::kDisk,
                AU_TR("ftp", "Cannot write the local file %1: %2").arg(m_shownName, m_file.errorString()));
        }
        done += count;
    }
    m_written += block.size();
    if (m_written - m_writeBackStart >= kWriteBackChunk) {
        platform::startWriteBack(m_file.handle(), m_writeBackStart, m_written - m_writeBackStart);
        m_writeBackStart = m_written;
    }
}

} // namespace au::net
