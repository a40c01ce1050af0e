#pragma once

#include "common/message.h"
#include "common/reason_code.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace au::verify {

// What the publisher states about a release, carried as the trusted comment of SHA256SUMS.minisig,
// which the signature's global part covers. Its text is one line:
//
//   autoupdate release product=<path> software=<N> data=<N> issued=<YYYY-MM-DDTHH:MM:SSZ>
//       expires=<YYYY-MM-DDTHH:MM:SSZ>
//
// (on one line). <path> is the whole product folder on the server as sites configure it (productdir)
// without its leading and trailing "/", as bytes, "/" kept inside ("updates/yaodian"); a byte that is
// not printable ASCII, a blank or "%" is written "%" and two upper-case hexadecimal digits. Both
// versions are decimal numbers from 1 to 2147483647 without leading zeros; the signing time and the
// expiry are UTC.
//
// The statement grows by further fields after the expiry, each " <name>=<value>" with a name of
// lower-case letters, digits and "-" (starting with a letter) and a value of printable ASCII without
// blanks. A field this updater does not know is kept (format() writes it back) and ignored, so that a
// publisher can add what older updaters may pass over. A change they must not pass over raises the
// field format=<N>: a statement whose format is above kStatementFormat is refused with E-SIG-FORMAT,
// asking for the updater to be updated; no format field is format 1.
// Only this exact spelling is read, so that one statement has one text: parse(format()) gives the
// statement back and format(parse(text)) gives the text back.
struct ReleaseStatement {
    QByteArray product;
    std::int32_t softwareVersion = 0;
    std::int32_t dataVersion = 0;
    std::int64_t issuedAt = 0;  // seconds since the epoch
    std::int64_t expiresAt = 0; // seconds since the epoch
    // The fields after the expiry, in their order, the format field among them: "name", "value".
    QList<std::pair<QByteArray, QByteArray>> laterFields;

    // Throws VerifyFailure saying which part of the text is wrong.
    [[nodiscard]] static ReleaseStatement parse(QByteArrayView text);
    // Whether the text is meant as a statement at all: minisign's own comments are not.
    [[nodiscard]] static bool looksLikeStatement(QByteArrayView text);

    [[nodiscard]] QByteArray format() const;

    // The value of the later field name; nothing when the statement has none.
    [[nodiscard]] std::optional<QByteArray> field(QByteArrayView name) const;
    // Gives the later field name this value: in its place when the statement has it, else at the end.
    void setField(const QByteArray& name, const QByteArray& value);
    void removeField(QByteArrayView name);

    friend bool operator==(const ReleaseStatement&, const ReleaseStatement&) = default;
};

// The highest statement format this updater reads (see ReleaseStatement).
inline constexpr int kStatementFormat = 1;

// The earliest and latest expiry a statement can carry: the text has four digits for the year.
inline constexpr std::int64_t kEarliestExpiry = 0;          // 1970-01-01T00:00:00Z
inline constexpr std::int64_t kLatestExpiry = 253402300799; // 9999-12-31T23:59:59Z
// A site's clock may be this far ahead of the publisher's before a fresh statement reads as expired.
inline constexpr std::int64_t kExpiryClockSkewSeconds = 24 * 60 * 60;
// The longest a statement may stay valid: an expiry further ahead would let a server hold back newer
// releases for longer than any publisher needs.
inline constexpr std::int64_t kMaxValiditySeconds = 400LL * 24 * 60 * 60;

// How long before its expiry an accepted statement is worth a warning: time enough for the vendor to
// renew before every site refuses the release.
inline constexpr std::int64_t kExpiryWarningSeconds = 14LL * 24 * 60 * 60;

// The warning for a statement accepted at now (seconds since the epoch) that expires within
// kExpiryWarningSeconds, or has expired within the day of clock skew: when, and whom to tell. Nothing
// when the expiry is further away.
[[nodiscard]] std::optional<Message> expiryWarning(const ReleaseStatement& statement, std::int64_t now);

// The product folder as a statement names it: productdir without its leading and trailing "/" (and
// with "\" read as "/").
[[nodiscard]] QByteArray productPathOf(QByteArrayView productDir);

// The expiry as the statement writes it, e.g. "2027-03-15T10:00:00Z".
[[nodiscard]] QByteArray expiryText(std::int64_t expiresAt);
// Reads that spelling back; anything else throws VerifyFailure.
[[nodiscard]] std::int64_t expiryFromText(QByteArrayView text);
// The same for another time of the statement, which the refusal names as what.
[[nodiscard]] std::int64_t timeFromText(QByteArrayView text, const Message& what);
// Throws VerifyFailure (E-SIG-STATEMENT) saying that the statement is unreadable, and why.
[[noreturn]] void refuseStatement(const Message& why);

// What the client knows when it judges a statement: the product folder it asked for (as
// productPathOf gives it), the versions the server's version.ini offers, the signing time of the newest
// statement this installation accepted before (none at first) and the time.
struct ClientView {
    QByteArray product;
    std::int32_t offeredSoftwareVersion = 0;
    std::int32_t offeredDataVersion = 0;
    std::optional<std::int64_t> newestIssuedAt;
    QDateTime now;
};

enum class StatementRefusal {
    None,
    OtherProduct,
    VersionMismatch,
    Replayed,
    Expired,
    ExpiryTooFar,
};

struct StatementVerdict {
    StatementRefusal refusal = StatementRefusal::None;
    ReasonCode code;
    Message reason; // empty when accepted; otherwise what is wrong and what to do next

    [[nodiscard]] bool accepted() const { return refusal == StatementRefusal::None; }
};

// Judges a verified statement against what the client knows. Refused: a statement for another
// product folder; versions other than version.ini's (the server's files and the signed release
// disagree); a statement signed before the newest one this installation accepted (an old release
// replayed); a statement whose expiry lies more than a day of clock skew in the past (an old release
// kept on offer: freeze) or more than 400 days ahead. A release older than the installation is no
// refusal: a vendor may pull a bad release, and the check then offers nothing.
[[nodiscard]] StatementVerdict judgeStatement(const ReleaseStatement& statement, const ClientView& client);

} // namespace au::verify
