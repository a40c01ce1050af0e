#include "net/ftp_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Replies arrive in pieces of any size; the first byte chooses the piece size, and whatever the
// pieces, the parser must give the same replies as when it gets the whole input at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const qsizetype piece = 1 + data[0] % 17;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size) - 1);

    au::net::FtpReplyParser whole;
    whole.feed(input);
    QList<au::net::FtpReply> expected;
    while (auto reply = whole.next()) {
        expected.append(*reply);
    }

    au::net::FtpReplyParser pieces;
    QList<au::net::FtpReply> got;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        pieces.feed(input.sliced(at, std::min(piece, input.size() - at)));
        while (auto reply = pieces.next()) {
            got.append(*reply);
        }
    }
    if (got.size() != expected.size() || pieces.broken() != whole.broken()) {
        std::abort();
    }
    for (qsizetype i = 0; i < got.size(); ++i) {
        if (got[i].code != expected[i].code || got[i].lines != expected[i].lines) {
            std::abort();
        }
    }
    return 0;
}
