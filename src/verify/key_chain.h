#pragma once

#include "verify/minisign.h"
#include "verify/release_statement.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace au::verify {

// The keys of a statement, in fields after the expiry:
//
//   next-key=<base64 key line>   a key the publisher will sign later releases with (minisign -P's line)
//   retire-key=<key id>          a key, by its id as minisign prints it (16 hexadecimal digits), that no
//                                release may be signed with any more
//
// A site that verified a statement naming a next key trusts that key from then on, beside its public_key
// setting; a verified statement that retires a key makes the site refuse every release signed with it.
//
// Updaters that do not know the fields pass them over, and that is safe both ways: one that ignores
// next-key trusts only its public_key and refuses the releases of the next key ("signed by another key")
// until someone sets public_key by hand, which is what it did before keys could change; and retire-key
// only stands in statements signed with another key than the one it retires, which such an updater
// verifies only when its public_key already is that other key, so it trusts the retired one no longer
// anyway. Neither raises the statement's format.
struct KeyFields {
    std::optional<minisign::PublicKey> nextKey;
    std::optional<minisign::KeyId> retiredKey;

    // Throws VerifyFailure (E-SIG-STATEMENT) naming a field whose value is not written as above.
    [[nodiscard]] static KeyFields of(const ReleaseStatement& statement);
    // The statement with these fields in place of the key fields it had; its other fields stay.
    void writeInto(ReleaseStatement& statement) const;

    friend bool operator==(const KeyFields&, const KeyFields&) = default;
};

// A key id written as minisign prints it; nothing for any other text.
[[nodiscard]] std::optional<minisign::KeyId> keyIdFromText(QByteArrayView text);

// A key this installation trusts because a verified release announced it.
struct AnnouncedKey {
    minisign::PublicKey key;
    // The key whose release announced it; nothing once that key was retired by this key's own release.
    std::optional<minisign::KeyId> announcedBy;

    friend bool operator==(const AnnouncedKey&, const AnnouncedKey&) = default;
};

// A key that a verified release retired.
struct RetiredKey {
    minisign::KeyId id{};
    minisign::KeyId retiredBy{};
    // The key itself, when this installation trusted it before: the release it keeps of its own install
    // may have been signed with it.
    std::optional<minisign::PublicKey> key;

    friend bool operator==(const RetiredKey&, const RetiredKey&) = default;
};

// What an installation remembers of the keys its releases announced and retired.
struct KeyMemory {
    QList<AnnouncedKey> announced;
    QList<RetiredKey> retired;

    [[nodiscard]] bool isEmpty() const { return announced.isEmpty() && retired.isEmpty(); }
    friend bool operator==(const KeyMemory&, const KeyMemory&) = default;
};

// The keys an installation trusts: its configured public key and the keys announced to it, less every
// retired key. Pure: it decides, the caller keeps the memory.
class KeyChain {
public:
    KeyChain(std::optional<minisign::PublicKey> configured, KeyMemory memory);

    // The chain of the public_key setting (a key line or a .pub file's text; blank for none) and the
    // memory. Throws VerifyFailure when the setting is not blank and not a key.
    [[nodiscard]] static KeyChain fromSetting(QByteArrayView publicKeyText, KeyMemory memory = {});

    // The keys a release may be signed with now, the configured one first.
    [[nodiscard]] QList<minisign::PublicKey> trusted() const;
    // Those and every retired key whose key is known: what the installation's own record of its last
    // install may have been signed with, since it was written by this updater after that release verified.
    [[nodiscard]] QList<minisign::PublicKey> everTrusted() const;
    // A chain that trusts everTrusted(), for that record.
    [[nodiscard]] KeyChain forKeptRelease() const;
    [[nodiscard]] std::optional<RetiredKey> retired(const minisign::KeyId& id) const;
    [[nodiscard]] const std::optional<minisign::PublicKey>& configured() const { return m_configured; }
    [[nodiscard]] const KeyMemory& memory() const { return m_memory; }

    // The memory after a statement with these fields, signed with signer (a trusted key), verified.
    // A next key is remembered as announced by signer, replacing what signer announced before; a
    // retired key is refused from then on, and the keys it announced are forgotten but signer itself,
    // so that a key announced by a key that leaked does not outlive it. A retired key is never trusted
    // again by an announcement. Throws VerifyFailure (E-SIG-STATEMENT) for a statement that retires the
    // key it is signed with.
    [[nodiscard]] KeyMemory after(const minisign::KeyId& signer, const KeyFields& fields) const;

private:
    std::optional<minisign::PublicKey> m_configured;
    KeyMemory m_memory;
};

// Verifies signature of message with the key of the chain that made it. Throws VerifyFailure: E-SIG-KEY
// when no key is trusted, when it was made with a retired key (saying which release retired it) or with
// a key the chain does not trust; E-SIG-BAD when it does not verify.
void verifyWithChain(const KeyChain& chain, const minisign::Signature& signature, QByteArrayView message);

} // namespace au::verify
