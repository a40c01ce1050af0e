#pragma once

#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <map>
#include <optional>

namespace au::verify {

// The SHA256SUMS file of a product folder: the output of sha256sum, one "<digest>  <path>" line per
// file ("<digest> *<path>" in binary mode), paths relative to the product folder with "/" separators.
//
// Reading follows GNU sha256sum: a line that starts with "\" has its name escaped, "\\" standing
// for a backslash, "\n" for a line feed and "\r" for a carriage return. Either case of hexadecimal
// digit is read. A CR before the LF of a line is dropped, blank lines are passed over and one leading
// "./" of a path is dropped, as a list made by "sha256sum ./..." carries it. Paths are bytes and are
// compared exactly.
//
// Any other line makes the whole list unreadable rather than being passed over: the list is signed
// by the publisher, so a bad line is a publishing fault, and refusing the list reports it at once
// instead of failing some files later as if they were missing. A path listed twice with two
// different digests is refused for the same reason.
class DigestList {
public:
    // Throws VerifyFailure naming the first bad line.
    [[nodiscard]] static DigestList parse(QByteArrayView sha256sums);

    [[nodiscard]] std::optional<Digest> find(QByteArrayView path) const;
    // Lowercase digits, two spaces, LF line ends, paths in byte order, names escaped as sha256sum
    // escapes them; parse reads it back to the same list.
    [[nodiscard]] QByteArray format() const;
    // Adds or replaces the line of a path; an empty path throws VerifyFailure.
    void set(QByteArrayView path, const Digest& digest);

    [[nodiscard]] qsizetype size() const { return static_cast<qsizetype>(m_entries.size()); }
    [[nodiscard]] QList<QByteArray> paths() const;

private:
    struct ByteOrder {
        using is_transparent = void; // NOLINT(readability-identifier-naming): the standard library's name
        bool operator()(QByteArrayView a, QByteArrayView b) const { return a.compare(b) < 0; }
    };

    std::map<QByteArray, Digest, ByteOrder> m_entries;
};

} // namespace au::verify
