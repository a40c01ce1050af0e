#pragma once

#include "verify/digest_list.h"
#include "verify/key_chain.h"
#include "verify/program_list.h"
#include "verify/release_index.h"
#include "verify/release_statement.h"
#include "verify/sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <optional>

namespace au::verify {

// The authenticity check of a release: the product folder's SHA256SUMS, accepted only when
// SHA256SUMS.minisig is a valid signature of it by the configured public key, with the release
// statement of the signature's trusted comment and the release index RELEASE that the list signs.
// A fetched file passes when the list has a line for its path, the line's digest is the file's and,
// once the index is known, the file has its signed size.
class ReleaseCheck {
public:
    // The path of the release index in the product folder; SHA256SUMS lists it.
    static constexpr QByteArrayView kIndexPath = "RELEASE";

    // publicKeyText is the public_key setting (a base64 key line) or a whole .pub file. Throws
    // VerifyFailure when the key is missing or unreadable, the signature is missing, malformed, made
    // by another key or does not match, either file is longer than its hard cap, the list itself is
    // malformed, or the trusted comment is meant as a release statement but is unreadable. The list
    // and the statement are read only after the signature has been checked.
    [[nodiscard]] static ReleaseCheck fromFiles(QByteArrayView publicKeyText, QByteArrayView sha256sums,
                                                QByteArrayView minisig);
    // The same with every key an installation trusts: the signature must come from one of them, and a
    // retired key is refused as such (see verifyWithChain).
    [[nodiscard]] static ReleaseCheck fromFiles(const KeyChain& keys, QByteArrayView sha256sums,
                                                QByteArrayView minisig);

    // Takes the release index, fetched after the list. Throws VerifyFailure when it is not the
    // RELEASE that the list names, is unreadable, lacks the size of a listed file, sizes or patches
    // a file the list does not name, or names a patch file that the list does not name.
    void acceptIndex(QByteArrayView releaseIndex);

    // Takes the program list PROGRAMS, fetched after the index, when the list names one. Throws
    // VerifyFailure when it is not the signed one (digest or size), is unreadable, or names a file that
    // SHA256SUMS does not list.
    void acceptPrograms(QByteArrayView programs);
    // Whether the release marks the listed file at path as a program; false before a program list is
    // accepted.
    [[nodiscard]] bool isProgram(QByteArrayView path) const;

    // Throws VerifyFailure when the list has no line for path or the line names another digest.
    void expect(QByteArrayView path, const Digest& digest) const;
    // The same for a file held whole in memory (version.ini, the release notes, a manifest), which
    // must also have its signed size once the index is known.
    void expectContent(QByteArrayView path, QByteArrayView content) const;

    // The statement signed with the list; nothing when the trusted comment is not a statement (a
    // list signed by plain minisign).
    [[nodiscard]] const std::optional<ReleaseStatement>& statement() const { return m_statement; }
    // The key the list is signed with.
    [[nodiscard]] const minisign::KeyId& signerKeyId() const { return m_signer; }
    [[nodiscard]] bool hasIndex() const { return m_index.has_value(); }
    // The signed size of a listed file; nothing before the index is accepted or for an unlisted path.
    [[nodiscard]] std::optional<std::int64_t> signedSize(QByteArrayView path) const;
    // The patches of the accepted index; none before it is accepted.
    [[nodiscard]] QList<ReleasePatch> patches() const;

    // The path in the list of the file that a download-list row fetches (see rowPathOf).
    [[nodiscard]] static QByteArray pathOfRow(QByteArrayView caption, QByteArrayView kind);

    [[nodiscard]] const DigestList& list() const { return m_list; }

private:
    ReleaseCheck(DigestList list, std::optional<ReleaseStatement> statement, const minisign::KeyId& signer)
        : m_list(std::move(list))
        , m_statement(std::move(statement))
        , m_signer(signer)
    {
    }
    // Refuses a missing signature and files above their hard caps.
    static void checkSizes(QByteArrayView sha256sums, QByteArrayView minisig);
    static ReleaseCheck verified(const KeyChain& keys, QByteArrayView sha256sums, QByteArrayView minisig);

    DigestList m_list;
    std::optional<ReleaseStatement> m_statement;
    std::optional<ReleaseIndex> m_index;
    std::optional<ProgramList> m_programs;
    minisign::KeyId m_signer{};
};

} // namespace au::verify
