#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>

class QFile;

namespace au::net {

// Writes a fetch into the local file the caller opened, from the offset where the data begins: the
// sources that are not FTP share it, so a full disk or a read-only file reads the same from each.
// Failures are LocalFileFailure with E-DISK, naming shownName.
class LocalFileWriter {
public:
    LocalFileWriter(QFile& file, QString shownName);

    [[nodiscard]] std::int64_t written() const { return m_written; }
    // Keeps the file's first length bytes and writes on after them.
    void keepFirst(std::int64_t length);
    void write(QByteArrayView block);

private:
    QFile& m_file;
    QString m_shownName;
    std::int64_t m_written = 0;
    std::int64_t m_writeBackStart = 0;
};

} // namespace au::net
