/*
 * Turns the text of update addresses into FtpMirror values by reading the text alone. Both public
 * functions hand one address at a time to parseEntry, which takes the scheme off first, because
 * the scheme decides whether the rest is a folder path or a host with a path. The helpers stop at
 * an unusable part by throwing AddressRefusal; the two public functions catch it and throw a
 * Failure that names the setting. What an address leaves out keeps the default of FtpMirror.
 */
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

// The plain ASCII ranges make the answer independent of the locale and refuse bytes above 127.
bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Dots are let through for IPv6 addresses that end in an IPv4 part, such as ::ffff:192.0.2.1. The
// characters are checked, not their arrangement.
bool isAddressCharacter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Why an address cannot be used; the setting that holds it words the refusal.
struct AddressRefusal {
    Message why;
};

[[noreturn]] void refuse(QByteArrayView /*entry*/, const Message& why)
{
    throw AddressRefusal{why};
}

// Takes the scheme off the front and sets what it says.
void takeScheme(QByteArrayView entry, QByteArrayView& rest, FtpMirror& mirror)
{
    const qsizetype schemeEnd = rest.indexOf("://");
    // A bare host such as "host:2121/path" has no scheme and stays what FtpMirror starts as, FTP
    // without tls.
    if (schemeEnd < 0) {
        return;
    }
    const QByteArray scheme = rest.first(schemeEnd).toByteArray().toLower();
    if (scheme == "ftps") {
        mirror.tls = true;
    } else if (scheme == "https") {
        mirror.kind = SourceKind::Https;
        mirror.tls = true;
    } else if (scheme == "file") {
        mirror.kind = SourceKind::Folder;
    } else if (scheme != "ftp") {
        refuse(entry, AU_TR("settings", "only ftp://, ftps://, https:// and file:// addresses name an update "
                                        "server."));
    }
    rest = rest.sliced(schemeEnd + 3);
}

// file:///path/ or file://localhost/path/: the folder is the product folder.
FtpMirror folderEntry(QByteArrayView entry, QByteArrayView rest, FtpMirror mirror)
{
    // Nine characters go, not the ten of the prefix, so that the slash stays:
    // "localhost/media/usb" becomes "/media/usb".
    if (rest.startsWith("localhost/")) {
        rest = rest.sliced(9);
    }
    if (!rest.startsWith('/')) {
        refuse(entry, AU_TR("settings", "a file:// address names a folder of this computer, as file:///media/usb/"
                                        "product/ (three slashes)."));
    }
    QByteArray folder = QByteArray::fromPercentEncoding(rest.toByteArray());
    // Tested after decoding, since "%00" becomes a NUL byte only there.
    if (folder.contains('\0')) {
        refuse(entry, AU_TR("settings", "the path holds a NUL byte."));
    }
    mirror.productDir = folder.endsWith('/') ? folder : folder + '/';
    return mirror;
}

// host, [IPv6] or host:port, with the port checked.
void readHostAndPort(QByteArrayView entry, QByteArrayView authority, FtpMirror& mirror)
{
    QByteArrayView portText;
    bool hasPort = false;
    // Brackets come first because an IPv6 address has colons of its own. For "[::1]:2121" close is
    // 4, the host is "::1", after is ":2121" and portText is "2121".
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
        // The first colon ends the host, so an IPv6 address without brackets is refused: "::1"
        // leaves an empty host, and "fe80::1" leaves ":1" as its port.
        const qsizetype colon = authority.indexOf(':');
        hasPort = colon >= 0;
        mirror.host = (hasPort ? authority.first(colon) : authority).toByteArray();
        portText = hasPort ? authority.sliced(colon + 1) : QByteArrayView();
        if (mirror.host.isEmpty() || !std::all_of(mirror.host.cbegin(), mirror.host.cend(), isHostCharacter)) {
            refuse(entry, AU_TR("settings", "the host must be a name or an address (IPv6 in [ ])."));
        }
    }
    if (hasPort) {
        // Digits alone pass, so "+21" is refused. So is "host:", where hasPort is set but portText
        // is empty; it does not fall back to the default port.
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
    takeScheme(entry, rest, mirror);
    if (mirror.kind == SourceKind::Folder) {
        return folderEntry(entry, rest, mirror);
    }

    // The path is cut off before the account and port are looked for, so "host/a@b:c/" has the
    // host "host" and no user.
    const qsizetype slash = rest.indexOf('/');
    QByteArrayView authority = slash < 0 ? rest : rest.first(slash);
    const QByteArrayView path = slash < 0 ? QByteArrayView() : rest.sliced(slash);
    // The last @ divides, so a user name may hold one itself: "joe@site@host" gives the user
    // "joe@site".
    const qsizetype at = authority.lastIndexOf('@');
    if (at >= 0 && mirror.kind == SourceKind::Https) {
        refuse(entry, AU_TR("settings", "an https:// address carries no account; a web server serves the signed "
                                        "release to anybody."));
    }
    if (at >= 0) {
        const QByteArrayView userInfo = authority.first(at);
        if (userInfo.contains(':')) {
            refuse(entry, AU_TR("settings", "a password is never written into ftp_mirrors; put it, scrambled, into "
                                            "ftp_mirror_password_<n> (n counts the mirrors from 1)."));
        }
        mirror.user = QByteArray::fromPercentEncoding(userInfo.toByteArray());
        // "@host" is refused here; otherwise user would be set but empty, which differs from an
        // address that names no account.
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

// Empty text, or separators alone, gives an empty list. Repeated entries are kept, since the place
// in the list is the number n of the mirror's other settings. One unusable entry fails the whole
// value.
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
        const QByteArrayView entry = text.sliced(begin, end - begin);
        try {
            mirrors.append(parseEntry(entry));
        } catch (const AddressRefusal& refusal) {
            throw Failure(reason::kSetting,
                          AU_TR("settings", "The setting ftp_mirrors has an entry that cannot be used, \"%1\": %2")
                              .arg(QString::fromLocal8Bit(entry.toByteArray()), refusal.why));
        }
        begin = end;
    }
    return mirrors;
}

std::optional<FtpMirror> parseUpdateAddress(QByteArrayView text)
{
    // The whole trimmed text is one address, so unlike in ftp_mirrors a blank or comma inside its
    // path does not divide it.
    const QByteArrayView address = text.trimmed();
    // The lower-case copy serves the scheme test alone; parseEntry gets the text as written,
    // because the case of a path can matter.
    const QByteArray lower = address.toByteArray().toLower();
    if (!lower.startsWith("https://") && !lower.startsWith("file://")) {
        return std::nullopt;
    }
    try {
        return parseEntry(address);
    } catch (const AddressRefusal& refusal) {
        throw Failure(reason::kSetting,
                      AU_TR("settings", "The update address \"%1\" of Davazire.inf cannot be used: %2")
                          .arg(QString::fromLocal8Bit(address.toByteArray()), refusal.why));
    }
}

} // namespace au
