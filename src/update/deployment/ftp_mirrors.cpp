#include "update/deployment/ftp_mirrors.h"

#include "common/error.h"
#include "common/integer_text.h"

#include <QString>

#include <algorithm>

namespace au {

namespace {

bool isSeparator(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool isAddressCharacter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

[[noreturn]] void refuse(QByteArrayView entry, const Message& why)
{
    throw Failure(reason::kSetting,
                  AU_TR("settings", "The setting ftp_mirrors has an entry that cannot be used, \"%1\": %2")
                      .arg(QString::fromLocal8Bit(entry.toByteArray()), why));
}

// Takes "ftp://" or "ftps://" off the front; whether it was ftps.
bool takeScheme(QByteArrayView entry, QByteArrayView& rest)
{
    const qsizetype schemeEnd = rest.indexOf("://");
    if (schemeEnd < 0) {
        return false;
    }
    const QByteArray scheme = rest.first(schemeEnd).toByteArray().toLower();
    if (scheme != "ftp" && scheme != "ftps") {
        refuse(entry, AU_TR("settings", "only ftp:// and ftps:// addresses name an FTP server."));
    }
    rest = rest.sliced(schemeEnd + 3);
    return scheme == "ftps";
}

// host, [IPv6] or host:port, with the port checked.
void readHostAndPort(QByteArrayView entry, QByteArrayView authority, FtpMirror& mirror)
{
    QByteArrayView portText;
    bool hasPort = false;
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0) {
            refuse(entry, AU_TR("settings", "an IPv6 address in [ ] lacks its ]."));
        }
        mirror.host = authority.sliced(1, close - 1).toByteArray();
        const QByteArrayView after = authority.sliced(close + 1);
        if (!after.isEmpty() && !after.startsWith(':')) {
            refuse(entry, AU_TR("settings", "after the ] of an IPv6 address only :port may follow."));
        }
        hasPort = !after.isEmpty();
        portText = hasPort ? after.sliced(1) : QByteArrayView();
        if (mirror.host.isEmpty() || !std::all_of(mirror.host.cbegin(), mirror.host.cend(), isAddressCharacter)) {
            refuse(entry, AU_TR("settings", "the IPv6 address is not one."));
        }
    } else {
        const qsizetype colon = authority.indexOf(':');
        hasPort = colon >= 0;
        mirror.host = (hasPort ? authority.first(colon) : authority).toByteArray();
        portText = hasPort ? authority.sliced(colon + 1) : QByteArrayView();
        if (mirror.host.isEmpty() || !std::all_of(mirror.host.cbegin(), mirror.host.cend(), isHostCharacter)) {
            refuse(entry, AU_TR("settings", "the host must be a name or an address (IPv6 in [ ])."));
        }
    }
    if (hasPort) {
        const bool digits = !portText.isEmpty() &&
                            std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto port = digits ? strictInteger(portText) : std::nullopt;
        if (!port || *port < 1 || *port > 65535) {
            refuse(entry, AU_TR("settings", "the port must be a number from 1 to 65535."));
        }
        mirror.port = static_cast<std::uint16_t>(*port);
    }
}

FtpMirror parseEntry(QByteArrayView entry)
{
    FtpMirror mirror;
    QByteArrayView rest = entry;
    mirror.tls = takeScheme(entry, rest);

    const qsizetype slash = rest.indexOf('/');
    QByteArrayView authority = slash < 0 ? rest : rest.first(slash);
    const QByteArrayView path = slash < 0 ? QByteArrayView() : rest.sliced(slash);
    const qsizetype at = authority.lastIndexOf('@');
    if (at >= 0) {
        const QByteArrayView userInfo = authority.first(at);
        if (userInfo.contains(':')) {
            refuse(entry, AU_TR("settings", "a password is never written into ftp_mirrors; put it, scrambled, into "
                                            "ftp_mirror_password_<n> (n counts the mirrors from 1)."));
        }
        mirror.user = QByteArray::fromPercentEncoding(userInfo.toByteArray());
        if (mirror.user->isEmpty()) {
            refuse(entry, AU_TR("settings", "the user before @ is empty."));
        }
        authority = authority.sliced(at + 1);
    }
    readHostAndPort(entry, authority, mirror);

    QByteArray folder = QByteArray::fromPercentEncoding(path.toByteArray());
    if (folder.contains('\0')) {
        refuse(entry, AU_TR("settings", "the path holds a NUL byte."));
    }
    if (!folder.isEmpty() && folder != "/") {
        mirror.productDir = folder.endsWith('/') ? folder : folder + '/';
    }
    return mirror;
}

} // namespace

QList<FtpMirror> parseFtpMirrors(QByteArrayView text)
{
    QList<FtpMirror> mirrors;
    qsizetype begin = 0;
    while (begin < text.size()) {
        if (isSeparator(text[begin])) {
            ++begin;
            continue;
        }
        qsizetype end = begin;
        while (end < text.size() && !isSeparator(text[end])) {
            ++end;
        }
        mirrors.append(parseEntry(text.sliced(begin, end - begin)));
        begin = end;
    }
    return mirrors;
}

} // namespace au
