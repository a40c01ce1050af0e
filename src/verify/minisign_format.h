#pragma once

#include "common/message.h"
#include "verify/minisign.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <cstring>

// The pieces of minisign's file format that the reader here and the publisher's signing library
// share, so that what one writes the other reads by the same rules.
namespace au::verify::minisign::format {

inline constexpr QByteArrayView kUntrustedPrefix = "untrusted comment: ";
inline constexpr QByteArrayView kTrustedPrefix = "trusted comment: ";
inline constexpr QByteArrayView kEd25519 = "Ed";
inline constexpr QByteArrayView kPrehashed = "ED";

template <std::size_t N> QByteArrayView viewOf(const std::array<std::uint8_t, N>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(N)};
}

// N bytes from offset on; the caller has checked that they are there.
template <std::size_t N> std::array<std::uint8_t, N> arrayAt(QByteArrayView bytes, qsizetype offset)
{
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data() + offset, N);
    return out;
}

// The lines of a file that are not blank, each without its line end (LF or CR LF). Other blanks
// stay, because the trusted comment is signed exactly as it stands, trailing blanks included.
[[nodiscard]] QList<QByteArrayView> contentLines(QByteArrayView text);

[[nodiscard]] bool isUntrustedCommentLine(QByteArrayView line);

// The bytes of a base64 line, which must decode to exactly expectedBytes; otherwise VerifyFailure
// naming what the line should have held.
[[nodiscard]] QByteArray decodeBase64(QByteArrayView line, qsizetype expectedBytes, const Message& what);
[[nodiscard]] inline QByteArray decodeBase64(QByteArrayView line, qsizetype expectedBytes, const QString& what)
{
    return decodeBase64(line, expectedBytes, Message::plain(what));
}

// What the first signature covers: the file itself (legacy) or its BLAKE2b-512 hash (prehashed).
[[nodiscard]] QByteArray signedMessage(Algorithm algorithm, QByteArrayView message);

// What the global signature covers: the first signature followed by the trusted comment.
[[nodiscard]] QByteArray globalMessage(const Ed25519Signature& signature, QByteArrayView trustedComment);

} // namespace au::verify::minisign::format
