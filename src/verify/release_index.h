#pragma once

#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace au::verify {

// A patch on the server: applied to the file whose SHA-256 is base, the patch file at patchPath gives
// the file at target, whose digest is target's line in SHA256SUMS.
struct ReleasePatch {
    QByteArray target;
    Digest base{};
    QByteArray patchPath;

    friend bool operator==(const ReleasePatch&, const ReleasePatch&) = default;
};

// The release index RELEASE of a product folder, listed in SHA256SUMS and so signed through it. One
// line per fact, LF or CR LF line ends, blank lines passed over:
//
//   size <decimal bytes> <path>       the size of a file listed in SHA256SUMS
//   patch <base sha256 hex> <path>    a patch turns the file with digest <base> into <path>
//
// <path> is the rest of the line, spelled as in SHA256SUMS: a line that starts with "\" has its path
// escaped ("\\", "\n", "\r"), and leading "./" parts are dropped. The patch file of "patch B P" is
// P + ".from-" + the first 16 lower-case hexadecimal digits of B + ".zst".
//
// The index grows as signed_lines.h says: a line of another kind is kept and ignored, and "format <N>"
// above kFormat is refused (E-SIG-FORMAT). A size or patch line that does not read, a second size for a
// path, or a line that is no kind of line at all makes the whole index unreadable: it is signed, so a bad
// line is a publishing fault, reported at once. Sizes above kMaxSignedFileBytes are refused, which also
// keeps every size clear of overflow wherever it is added up.
class ReleaseIndex {
public:
    static constexpr std::int64_t kMaxSignedFileBytes = std::int64_t{1} << 40;
    // The highest format of RELEASE this updater reads.
    static constexpr int kFormat = 1;

    // Throws VerifyFailure naming the first bad line; text longer than kMaxReleaseIndexBytes is
    // refused before it is read.
    [[nodiscard]] static ReleaseIndex parse(QByteArrayView text);

    // Sizes in path order, then patches in target and base order, then the lines of other kinds as
    // they were read; LF line ends. parse reads it back to the same index.
    [[nodiscard]] QByteArray format() const;

    // A size outside 0..kMaxSignedFileBytes or an empty path throws VerifyFailure.
    void setSize(QByteArrayView path, std::int64_t bytes);
    // An empty target throws VerifyFailure.
    void addPatch(QByteArrayView target, const Digest& base);

    [[nodiscard]] std::optional<std::int64_t> size(QByteArrayView path) const;
    [[nodiscard]] QList<QByteArray> sizedPaths() const;
    [[nodiscard]] QList<ReleasePatch> patches() const;

    // A patch's file is named after its target: target + kPatchInfix + the first kPatchBaseDigits
    // lowercase hex digits of the base's digest + kPatchSuffix. The publisher recognises its patches by
    // the same pieces.
    static constexpr QByteArrayView kPatchInfix = ".from-";
    static constexpr qsizetype kPatchBaseDigits = 16;
    static constexpr QByteArrayView kPatchSuffix = ".zst";
    [[nodiscard]] static QByteArray patchPathOf(QByteArrayView target, const Digest& base);

private:
    struct ByteOrder {
        using is_transparent = void; // NOLINT(readability-identifier-naming): the standard library's name
        bool operator()(QByteArrayView a, QByteArrayView b) const { return a.compare(b) < 0; }
    };

    std::map<QByteArray, std::int64_t, ByteOrder> m_sizes;
    std::set<std::pair<QByteArray, Digest>> m_patches;
    QList<QByteArray> m_laterLines;
};

// Hard caps on the files a client fetches before it knows any signed size. Every other file is
// bounded by its size in the release index.
inline constexpr qsizetype kMaxDigestListBytes = qsizetype{16} << 20;   // SHA256SUMS
inline constexpr qsizetype kMaxSignatureBytes = qsizetype{4} << 10;     // SHA256SUMS.minisig
inline constexpr qsizetype kMaxReleaseIndexBytes = qsizetype{16} << 20; // RELEASE

} // namespace au::verify
