/*
 * Decides which minisign keys may sign a release, from one configured key and a memory of keys
 * that earlier releases announced or retired. KeyFields takes the two key fields out of a release
 * statement, KeyChain::after folds them into a copy of the memory, and verifyWithChain picks the
 * key for a signature by its id and leaves the cryptography to minisign::verify. A KeyChain is not
 * changed by its own methods: what after returns takes effect only in a chain built from it. after
 * does not check the signature itself, so its caller has to verify the release first.
 */
#include "verify/key_chain.h"

#include "common/error.h"

#include <QStringList>

#include <algorithm>

namespace au::verify {

namespace {

const QByteArray kNextKeyField = QByteArrayLiteral("next-key");
const QByteArray kRetireKeyField = QByteArrayLiteral("retire-key");

QString idText(const minisign::KeyId& id)
{
    return QString::fromLatin1(minisign::keyIdText(id));
}

// Also true for empty text, so an empty setting and one of spaces and line ends count alike.
bool isBlank(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

} // namespace

// Takes exactly what keyIdText prints: lower-case digits, surrounding blanks or any other length
// give nothing.
std::optional<minisign::KeyId> keyIdFromText(QByteArrayView text)
{
    const bool hex = text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                     });
    if (!hex) {
        return std::nullopt;
    }
    // keyIdText prints the eight bytes as a little-endian number: the last byte first.
    const QByteArray bytes = QByteArray::fromHex(text.toByteArray());
    minisign::KeyId id{};
    // For "0123456789ABCDEF", bytes[7] is 0xEF and becomes id[0], while bytes[0], 0x01, becomes
    // id[7].
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(id.size() - 1 - i)]);
    }
    return id;
}

// An absent field leaves its optional empty; a field that is there but malformed refuses the whole
// statement instead of passing for an absent one.
KeyFields KeyFields::of(const ReleaseStatement& statement)
{
    KeyFields fields;
    if (const auto next = statement.field(kNextKeyField)) {
        // parse reports a bad key as a fault of the key setting; here the text came from a
        // statement, so the failure is raised again as one of the statement.
        try {
            fields.nextKey = minisign::PublicKey::parse(*next);
        } catch (const VerifyFailure& failure) {
            refuseStatement(AU_TR("verify", "next-key is not a minisign public key: %1").arg(failure.message()));
        }
    }
    if (const auto retired = statement.field(kRetireKeyField)) {
        fields.retiredKey = keyIdFromText(*retired);
        if (!fields.retiredKey) {
            refuseStatement(AU_TR("verify", "retire-key is not a key id of 16 upper-case hexadecimal digits"));
        }
    }
    return fields;
}

// An empty optional removes its field, so that a statement written anew keeps no key field from
// before.
void KeyFields::writeInto(ReleaseStatement& statement) const
{
    if (nextKey) {
        statement.setField(kNextKeyField, nextKey->base64());
    } else {
        statement.removeField(kNextKeyField);
    }
    if (retiredKey) {
        statement.setField(kRetireKeyField, minisign::keyIdText(*retiredKey));
    } else {
        statement.removeField(kRetireKeyField);
    }
}

KeyChain::KeyChain(std::optional<minisign::PublicKey> configured, KeyMemory memory)
    : m_configured(std::move(configured))
    , m_memory(std::move(memory))
{
}

KeyChain KeyChain::fromSetting(QByteArrayView publicKeyText, KeyMemory memory)
{
    std::optional<minisign::PublicKey> configured;
    // parse throws on blank text, while a blank setting only means that no key is configured;
    // hence the test before it.
    if (!isBlank(publicKeyText)) {
        configured = minisign::PublicKey::parse(publicKeyText);
    }
    return {configured, std::move(memory)};
}

std::optional<RetiredKey> KeyChain::retired(const minisign::KeyId& id) const
{
    for (const RetiredKey& key : m_memory.retired) {
        if (key.id == id) {
            return key;
        }
    }
    return std::nullopt;
}

// Keys are compared by id, so a configured key that was also announced is listed once, at the
// front. Retirement outranks the setting: a configured key that was retired is left out, and the
// list may end up empty.
QList<minisign::PublicKey> KeyChain::trusted() const
{
    QList<minisign::PublicKey> keys;
    const auto add = [this, &keys](const minisign::PublicKey& key) {
        const bool known =
            std::any_of(keys.cbegin(), keys.cend(), [&key](const auto& k) { return k.keyId == key.keyId; });
        if (!known && !retired(key.keyId)) {
            keys.append(key);
        }
    };
    if (m_configured) {
        add(*m_configured);
    }
    for (const AnnouncedKey& announced : m_memory.announced) {
        add(announced.key);
    }
    return keys;
}

QList<minisign::PublicKey> KeyChain::everTrusted() const
{
    QList<minisign::PublicKey> keys = trusted();
    for (const RetiredKey& retiredKey : m_memory.retired) {
        // An entry without its key holds only an id, with which nothing can be verified.
        if (retiredKey.key) {
            keys.append(*retiredKey.key);
        }
    }
    return keys;
}

// The retired keys are entered as announced ones and the new memory's retired list stays empty,
// because trusted() would filter them out again otherwise. announcedBy can be left empty, as
// trusted() does not read it.
KeyChain KeyChain::forKeptRelease() const
{
    KeyMemory memory;
    for (const minisign::PublicKey& key : everTrusted()) {
        memory.announced.append({key, std::nullopt});
    }
    return {std::nullopt, memory};
}

// The retirement is applied before the announcement, so a statement that names the same key in
// both fields retires it and does not add it.
KeyMemory KeyChain::after(const minisign::KeyId& signer, const KeyFields& fields) const
{
    KeyMemory memory = m_memory;
    if (const auto retiring = fields.retiredKey) {
        if (*retiring == signer) {
            refuseStatement(AU_TR("verify", "it retires %1, the key it is signed with").arg(idText(signer)));
        }
        // A key retired before keeps its first entry, and with it the first retiredBy. The key
        // itself has to be looked up in the chain as it was before this statement, since trusted()
        // drops it once it is retired.
        if (!retired(*retiring)) {
            std::optional<minisign::PublicKey> known;
            for (const minisign::PublicKey& key : trusted()) {
                if (key.keyId == *retiring) {
                    known = key;
                }
            }
            memory.retired.append({*retiring, signer, known});
        }
        // With B announced by A, a release signed with B that retires A keeps B, while one signed
        // with C that retires A drops B too.
        memory.announced.removeIf([&](const AnnouncedKey& key) {
            return key.key.keyId == *retiring || (key.announcedBy == *retiring && key.key.keyId != signer);
        });
        // Only the signer's own entry can still name the retired key here. Were the name left in,
        // a later statement that retires the same key again, signed with another key, would drop
        // this one.
        for (AnnouncedKey& key : memory.announced) {
            if (key.announcedBy == *retiring) {
                key.announcedBy.reset();
            }
        }
    }
    if (const auto next = fields.nextKey) {
        const KeyChain sofar(m_configured, memory);
        const QList<minisign::PublicKey> trustedNow = sofar.trusted();
        const bool trustedAlready = std::any_of(trustedNow.cbegin(), trustedNow.cend(),
                                                [&next](const auto& key) { return key.keyId == next->keyId; });
        // A release that repeats a next-key already trusted changes nothing. If A announced B and
        // now announces C, B's entry gives way to C's.
        if (next->keyId != signer && !sofar.retired(next->keyId) && !trustedAlready) {
            // One announcement per key: the newest takes the place of what the same key announced before.
            memory.announced.removeIf([&signer](const AnnouncedKey& key) { return key.announcedBy == signer; });
            memory.announced.append({*next, signer});
        }
    }
    return memory;
}

void verifyWithChain(const KeyChain& chain, const minisign::Signature& signature, QByteArrayView message)
{
    const QList<minisign::PublicKey> trusted = chain.trusted();
    // trusted() lists an id once, so the first match decides: when minisign::verify throws for it,
    // no other key is tried.
    for (const minisign::PublicKey& key : trusted) {
        if (key.keyId == signature.keyId) {
            minisign::verify(key, signature, message);
            return;
        }
    }
    // Asked before the empty list, so that a site whose only key was retired is told of the
    // retirement and not that no key is configured.
    if (const std::optional<RetiredKey> retired = chain.retired(signature.keyId)) {
        throw VerifyFailure(reason::kSigKey,
                            AU_TR("verify", "The signature was made with key %1, which a release signed with key %2 "
                                            "retired at this installation: a retired key may have fallen into other "
                                            "hands, and nothing it signs is taken any more. Nothing was changed; tell "
                                            "the publisher.")
                                .arg(idText(retired->id), idText(retired->retiredBy)));
    }
    if (trusted.isEmpty()) {
        throw VerifyFailure(reason::kSigKey,
                            AU_TR("verify", "No public key is configured to check the release signature"));
    }
    // The loop found no key with this id, so verify throws at its comparison of ids and control
    // does not go on to the list below.
    if (trusted.size() == 1) {
        minisign::verify(trusted.front(), signature, message); // names the one trusted key
    }
    QStringList ids;
    for (const minisign::PublicKey& key : trusted) {
        ids.append(idText(key.keyId));
    }
    throw VerifyFailure(reason::kSigKey,
                        AU_TR("verify", "The signature was made with key %1, not with a trusted key (%2)")
                            .arg(idText(signature.keyId), ids.join(QStringLiteral(", "))));
}

} // namespace au::verify
