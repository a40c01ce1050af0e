#include "verify/release_statement.h"

#include "common/error.h"
#include "common/gbk_text.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <limits>

namespace au::verify {

namespace {

constexpr QByteArrayView kPrefix = "autoupdate release ";
constexpr QByteArrayView kProductKey = "product=";
constexpr QByteArrayView kSoftwareKey = " software=";
constexpr QByteArrayView kDataKey = " data=";
constexpr QByteArrayView kIssuedKey = " issued=";
constexpr QByteArrayView kExpiresKey = " expires=";
constexpr qsizetype kExpiryTextBytes = 20; // YYYY-MM-DDTHH:MM:SSZ
// A product folder's name is short; the cap keeps a hostile comment from costing anything.
constexpr qsizetype kMaxProductBytes = 255;
constexpr QByteArrayView kFormatField = "format";
constexpr qsizetype kMaxFieldNameBytes = 32;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool needsEncoding(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F || c == '%';
}

int upperHexValue(char c)
{
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[noreturn]] void refuse(const Message& what)
{
    refuseStatement(what);
}

QByteArray encodedProduct(QByteArrayView product)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : product) {
        if (needsEncoding(c)) {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray decodedProduct(QByteArrayView text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (needsEncoding(text[i])) {
                refuse(AU_TR("verify", "the product name holds a byte that must be written with %"));
            }
            out += text[i];
            continue;
        }
        const int high = i + 2 < text.size() ? upperHexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? upperHexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            refuse(AU_TR("verify", "a %% in the product name is not followed by two upper-case hexadecimal digits"));
        }
        const char c = static_cast<char>(high * 16 + low);
        if (!needsEncoding(c)) {
            refuse(AU_TR("verify", "the product name writes a printable character with %"));
        }
        out += c;
        i += 2;
    }
    if (out.isEmpty() || out.size() > kMaxProductBytes) {
        refuse(AU_TR("verify", "the product name is empty or longer than %1 bytes").arg(kMaxProductBytes));
    }
    return out;
}

std::int32_t versionOf(QByteArrayView text, const Message& what)
{
    const bool wellFormed =
        !text.isEmpty() && text.size() <= 10 && text.front() != '0' && std::all_of(text.begin(), text.end(), isDigit);
    const qint64 value = wellFormed ? text.toLongLong() : 0;
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) {
        refuse(AU_TR("verify", "the %1 is not a number from 1 to 2147483647").arg(what));
    }
    return static_cast<std::int32_t>(value);
}

std::int64_t timeOf(QByteArrayView text, const Message& what)
{
    // Positions of the separators in YYYY-MM-DDTHH:MM:SSZ; every other position is a digit.
    static constexpr QByteArrayView kShape = "dddd-dd-ddTdd:dd:ddZ";
    bool shaped = text.size() == kExpiryTextBytes;
    for (qsizetype i = 0; shaped && i < kShape.size(); ++i) {
        shaped = kShape[i] == 'd' ? isDigit(text[i]) : text[i] == kShape[i];
    }
    if (!shaped) {
        refuse(AU_TR("verify", "the %1 is not written as YYYY-MM-DDTHH:MM:SSZ").arg(what));
    }
    const auto number = [&text](qsizetype at, qsizetype digits) { return text.sliced(at, digits).toInt(); };
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    if (!date.isValid() || !time.isValid()) {
        refuse(AU_TR("verify", "the %1 is not a real date and time").arg(what));
    }
    const std::int64_t expiresAt = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    if (expiresAt < kEarliestExpiry) {
        refuse(AU_TR("verify", "the %1 lies before 1970").arg(what));
    }
    return expiresAt;
}

bool isFieldName(QByteArrayView name)
{
    const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; };
    return !name.isEmpty() && name.size() <= kMaxFieldNameBytes && name.front() >= 'a' && name.front() <= 'z' &&
           std::all_of(name.begin(), name.end(), allowed);
}

bool isFieldValue(QByteArrayView value)
{
    return !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool isFixedField(QByteArrayView name)
{
    return name == "product" || name == "software" || name == "data" || name == "issued" || name == "expires";
}

// The format is read before any other field, so that a statement of a newer format is refused as one,
// also where its other fields no longer read the way this updater expects them.
void checkFormat(QByteArrayView text)
{
    const QByteArray key = kFormatField.toByteArray() + '=';
    for (const QByteArray& field : text.toByteArray().split(' ')) {
        if (!field.startsWith(key)) {
            continue;
        }
        const QByteArray digits = field.sliced(key.size());
        const bool number = !digits.isEmpty() && digits.size() <= 9 && digits.front() != '0' &&
                            std::all_of(digits.begin(), digits.end(), isDigit);
        if (!number) {
            refuse(AU_TR("verify", "its format is not a number from 1 on"));
        }
        if (digits.toInt() > kStatementFormat) {
            throw VerifyFailure(reason::kSigFormat,
                                AU_TR("verify", "The signed release is written in format %1 of the release "
                                                "statement, and this updater reads only format %2 and older. "
                                                "Nothing was changed; update the updater (autoupdate) to a newer "
                                                "version, then check again.")
                                    .arg(QString::fromLatin1(digits))
                                    .arg(kStatementFormat));
        }
    }
}

// The fields after the expiry: each kept as written, none twice, none a fixed field again.
QList<std::pair<QByteArray, QByteArray>> laterFieldsOf(QByteArrayView rest)
{
    QList<std::pair<QByteArray, QByteArray>> fields;
    while (!rest.isEmpty()) {
        qsizetype end = rest.indexOf(' ', 1);
        if (end < 0) {
            end = rest.size();
        }
        const QByteArrayView field = rest.first(end);
        rest = rest.sliced(end);
        const qsizetype equals = field.indexOf('=');
        if (!field.startsWith(' ') || equals < 0 || !isFieldName(field.sliced(1, equals - 1)) ||
            !isFieldValue(field.sliced(equals + 1))) {
            refuse(AU_TR("verify", "something follows the expiry that is not a field written as name=value"));
        }
        const QByteArray name = field.sliced(1, equals - 1).toByteArray();
        const bool again = isFixedField(name) || std::any_of(fields.cbegin(), fields.cend(),
                                                             [&name](const auto& f) { return f.first == name; });
        if (again) {
            refuse(AU_TR("verify", "the field %1 appears twice").arg(QString::fromLatin1(name)));
        }
        fields.append({name, field.sliced(equals + 1).toByteArray()});
    }
    return fields;
}

QString shownProduct(QByteArrayView product)
{
    return decodeGbk(product);
}

} // namespace

bool ReleaseStatement::looksLikeStatement(QByteArrayView text)
{
    return text.startsWith(kPrefix.chopped(1));
}

ReleaseStatement ReleaseStatement::parse(QByteArrayView text)
{
    if (!text.startsWith(kPrefix) || !text.sliced(kPrefix.size()).startsWith(kProductKey)) {
        refuse(AU_TR("verify", "it does not begin with \"autoupdate release product=\""));
    }
    checkFormat(text);
    QByteArrayView rest = text.sliced(kPrefix.size() + kProductKey.size());
    const qsizetype productEnd = rest.indexOf(' ');
    if (productEnd < 0) {
        refuse(AU_TR("verify", "it ends after the product name"));
    }
    ReleaseStatement statement;
    statement.product = decodedProduct(rest.first(productEnd));
    rest = rest.sliced(productEnd);

    const auto field = [&rest](QByteArrayView key, const Message& what) {
        if (!rest.startsWith(key)) {
            refuse(AU_TR("verify", "the %1 is missing or out of place").arg(what));
        }
        rest = rest.sliced(key.size());
        qsizetype end = rest.indexOf(' ');
        if (end < 0) {
            end = rest.size();
        }
        const QByteArrayView value = rest.first(end);
        rest = rest.sliced(end);
        return value;
    };
    statement.softwareVersion =
        versionOf(field(kSoftwareKey, AU_TR("verify", "software version")), AU_TR("verify", "software version"));
    statement.dataVersion =
        versionOf(field(kDataKey, AU_TR("verify", "data version")), AU_TR("verify", "data version"));
    statement.issuedAt = timeOf(field(kIssuedKey, AU_TR("verify", "signing time")), AU_TR("verify", "signing time"));
    statement.expiresAt = timeOf(field(kExpiresKey, AU_TR("verify", "expiry")), AU_TR("verify", "expiry"));
    statement.laterFields = laterFieldsOf(rest);
    return statement;
}

QByteArray ReleaseStatement::format() const
{
    QByteArray text = kPrefix.toByteArray() + kProductKey + encodedProduct(product) + kSoftwareKey +
                      QByteArray::number(softwareVersion) + kDataKey + QByteArray::number(dataVersion) + kIssuedKey +
                      expiryText(issuedAt) + kExpiresKey + expiryText(expiresAt);
    for (const auto& [name, value] : laterFields) {
        text += ' ' + name + '=' + value;
    }
    return text;
}

std::optional<QByteArray> ReleaseStatement::field(QByteArrayView name) const
{
    for (const auto& [fieldName, value] : laterFields) {
        if (fieldName == name) {
            return value;
        }
    }
    return std::nullopt;
}

void ReleaseStatement::setField(const QByteArray& name, const QByteArray& value)
{
    for (auto& [fieldName, fieldValue] : laterFields) {
        if (fieldName == name) {
            fieldValue = value;
            return;
        }
    }
    laterFields.append({name, value});
}

void ReleaseStatement::removeField(QByteArrayView name)
{
    laterFields.removeIf([&name](const auto& field) { return field.first == name; });
}

void refuseStatement(const Message& why)
{
    throw VerifyFailure(reason::kSigStatement, AU_TR("verify", "The release statement is unreadable: %1").arg(why));
}

std::int64_t timeFromText(QByteArrayView text, const Message& what)
{
    return timeOf(text, what);
}

QByteArray expiryText(std::int64_t expiresAt)
{
    return QDateTime::fromSecsSinceEpoch(expiresAt, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
        .toLatin1();
}

std::int64_t expiryFromText(QByteArrayView text)
{
    return timeOf(text, AU_TR("verify", "expiry"));
}

QByteArray productPathOf(QByteArrayView productDir)
{
    QByteArray path = productDir.toByteArray().replace('\\', '/');
    while (path.startsWith('/')) {
        path.remove(0, 1);
    }
    while (path.endsWith('/')) {
        path.chop(1);
    }
    return path;
}

std::optional<Message> expiryWarning(const ReleaseStatement& statement, std::int64_t now)
{
    const std::int64_t left = statement.expiresAt - now;
    if (left > kExpiryWarningSeconds) {
        return std::nullopt;
    }
    const QString when = QString::fromLatin1(expiryText(statement.expiresAt));
    if (left <= 0) {
        return AU_TR("verify", "The update server's release expired on %1 (UTC); this site accepts it for at most a "
                               "day more, then gets no updates until it is renewed. Tell the software vendor to "
                               "renew it (autoupdate-publish renew).")
            .arg(when);
    }
    return AU_TR("verify", "The update server's release expires on %1 (UTC), in %2 day(s); after that this site gets "
                           "no updates until it is renewed. Tell the software vendor to renew it (autoupdate-publish "
                           "renew).")
        .arg(when)
        .arg((left + 86399) / 86400);
}

StatementVerdict judgeStatement(const ReleaseStatement& statement, const ClientView& client)
{
    if (statement.product != client.product) {
        return {StatementRefusal::OtherProduct, reason::kSigStatement,
                AU_TR("verify", "The signed release is for the product \"%1\", not for \"%2\"; the server's folder "
                                "holds another product's release. Ask the publisher to publish this product's "
                                "release, or correct productdir in Davazire.inf.")
                    .arg(shownProduct(statement.product), shownProduct(client.product))};
    }
    if (statement.softwareVersion != client.offeredSoftwareVersion ||
        statement.dataVersion != client.offeredDataVersion) {
        return {StatementRefusal::VersionMismatch, reason::kSigStatement,
                AU_TR("verify", "version.ini offers software version %1 and data version %2, but the signed release "
                                "is software version %3 and data version %4. The server's files do not belong to "
                                "the signed release; ask the publisher to publish the release again.")
                    .arg(client.offeredSoftwareVersion)
                    .arg(client.offeredDataVersion)
                    .arg(statement.softwareVersion)
                    .arg(statement.dataVersion)};
    }
    if (client.newestIssuedAt && statement.issuedAt < *client.newestIssuedAt) {
        return {StatementRefusal::Replayed, reason::kSigOlder,
                AU_TR("verify", "The signed release was signed on %1 (UTC), before the release signed on %2 that this "
                                "installation already accepted: an old release is being offered again. Nothing was "
                                "changed; tell the publisher.")
                    .arg(QString::fromLatin1(expiryText(statement.issuedAt)),
                         QString::fromLatin1(expiryText(*client.newestIssuedAt)))};
    }
    const std::int64_t now = client.now.toSecsSinceEpoch();
    if (now - kExpiryClockSkewSeconds > statement.expiresAt) {
        return {StatementRefusal::Expired, reason::kSigExpired,
                AU_TR("verify", "The signed release expired on %1 (UTC); the server may be holding back newer "
                                "releases. Ask the publisher to renew the signature (autoupdate-publish "
                                "renew), and check this computer's date.")
                    .arg(QString::fromLatin1(expiryText(statement.expiresAt)))};
    }
    if (statement.expiresAt - now > kMaxValiditySeconds) {
        return {StatementRefusal::ExpiryTooFar, reason::kSigExpired,
                AU_TR("verify", "The signed release expires on %1 (UTC), more than 400 days from now; no release is "
                                "signed for that long. Ask the publisher to sign it again with an earlier expiry, and "
                                "check this computer's date.")
                    .arg(QString::fromLatin1(expiryText(statement.expiresAt)))};
    }
    return {};
}

} // namespace au::verify
