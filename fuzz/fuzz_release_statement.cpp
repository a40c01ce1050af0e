#include "common/error.h"
#include "verify/release_statement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A statement has one text: what parses formats back to the same bytes, and what a statement
// formats parses back to the same statement. Judging it never throws.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const au::verify::ReleaseStatement statement = au::verify::ReleaseStatement::parse(text);
        if (statement.format() != text || !au::verify::ReleaseStatement::looksLikeStatement(text)) {
            std::abort();
        }
        if (au::verify::ReleaseStatement::parse(statement.format()) != statement) {
            std::abort();
        }
        // A client of that product and those versions, which accepted this very statement before, on the day
        // the statement expires.
        au::verify::ClientView client;
        client.product = statement.product;
        client.offeredSoftwareVersion = statement.softwareVersion;
        client.offeredDataVersion = statement.dataVersion;
        client.newestIssuedAt = statement.issuedAt;
        client.now = QDateTime::fromSecsSinceEpoch(statement.expiresAt, Qt::UTC);
        if (!au::verify::judgeStatement(statement, client).accepted()) {
            std::abort();
        }
    } catch (const au::VerifyFailure&) {
    }
    return 0;
}
