#pragma once

#include "verify/digest_list.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>

namespace au::verify {

// The authenticity check of one download: the product folder's SHA256SUMS, accepted only when
// SHA256SUMS.minisig is a valid signature of it by the configured public key. A fetched file passes
// when the list has a line for its path and the line's digest is the file's.
class ReleaseCheck {
public:
    // publicKeyText is the public_key setting (a base64 key line) or a whole .pub file. Throws
    // VerifyFailure when the key is missing or unreadable, the signature is missing, malformed, made
    // by another key or does not match, or the list itself is malformed. The list is read only after
    // its signature has been checked.
    [[nodiscard]] static ReleaseCheck fromFiles(QByteArrayView publicKeyText, QByteArrayView sha256sums,
                                                QByteArrayView minisig);

    // Throws VerifyFailure when the list has no line for path or the line names another digest.
    void expect(QByteArrayView path, const Digest& digest) const;

    // The path in the list of the file that a download-list row fetches. A row of kind "BIN" (in any
    // letter case) fetches "bin/" followed by its caption without the caption's first four bytes;
    // any other row fetches its caption, in which "\" separates folders as "/" does. A "\" that is
    // the second byte of a two-byte GBK character is part of that character and stays.
    [[nodiscard]] static QByteArray pathOfRow(QByteArrayView caption, QByteArrayView kind);

    [[nodiscard]] const DigestList& list() const { return m_list; }

private:
    explicit ReleaseCheck(DigestList list)
        : m_list(std::move(list))
    {
    }

    DigestList m_list;
};

} // namespace au::verify
