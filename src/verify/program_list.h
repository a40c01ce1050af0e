#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <set>

namespace au::verify {

// The programs of a release: the file PROGRAMS of the product folder, listed in SHA256SUMS and sized in
// RELEASE like every other file, and so signed. One line per program, in the grammar of RELEASE
// (signed_lines.h, with its rules for growth):
//
//   program <path>       the file at <path>, as SHA256SUMS spells it, is installed executable
//
// The marks are a file of their own rather than lines of RELEASE because every updater written before
// them refuses a RELEASE with a kind of line it does not know. PROGRAMS is named by no manifest, so
// those updaters never fetch or install it; they only see one more signed file.
class ProgramList {
public:
    static constexpr QByteArrayView kPath = "PROGRAMS";
    static constexpr int kFormat = 1;

    // Throws VerifyFailure naming the first bad line; text longer than kMaxReleaseIndexBytes is refused
    // before it is read.
    [[nodiscard]] static ProgramList parse(QByteArrayView text);
    // Paths in byte order, LF line ends; parse reads it back to the same list.
    [[nodiscard]] QByteArray format() const;

    // An empty path throws VerifyFailure.
    void add(QByteArrayView path);
    [[nodiscard]] bool contains(QByteArrayView path) const;
    [[nodiscard]] QList<QByteArray> paths() const;
    [[nodiscard]] bool isEmpty() const { return m_paths.empty() && m_laterLines.isEmpty(); }

private:
    struct ByteOrder {
        using is_transparent = void; // NOLINT(readability-identifier-naming): the standard library's name
        bool operator()(QByteArrayView a, QByteArrayView b) const { return a.compare(b) < 0; }
    };

    std::set<QByteArray, ByteOrder> m_paths;
    QList<QByteArray> m_laterLines;
};

} // namespace au::verify
