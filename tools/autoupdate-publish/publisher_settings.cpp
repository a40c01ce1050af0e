/*
 * Reads the publisher's INI file strictly into PublisherSettings. loadPublisherSettings walks the
 * sections in file order and hands them to readProduct or readServer. Both fetch their keys
 * through Reader::entries, which lets through only known, unique keys with a value, so that they
 * merely have to assign them. Reader also resolves paths and words the refusals. The texts of tls,
 * expires and rollout_days are stored unchecked; PublishContext checks them on use, together with
 * the matching options.
 */
#include "publisher_settings.h"

#include "common/error.h"
#include "settings/ini_format.h"

#include <QByteArray>

#include <cstdlib>
#include <set>

namespace au::publish {

namespace {

// The trailing blank belongs to the prefix, so [server] and [servers] do not match. It is lower
// case because it is compared with the lowered section name.
constexpr QByteArrayView kServerPrefix = "server ";

// Lower case, as entries lowers a key before looking it up. A key added here needs its own branch
// in readProduct, whose final else takes whatever is left as history.
const std::set<QByteArray>& productKeys()
{
    static const std::set<QByteArray> keys = {"folder",  "path",    "key",         "public_key",
                                              "expires", "history", "rollout_days"};
    return keys;
}

// A key added here needs its own branch in readServer, which treats whatever is left as passive.
const std::set<QByteArray>& serverKeys()
{
    static const std::set<QByteArray> keys = {"address", "password_file",   "tls",
                                              "tls_ca",  "tls_fingerprint", "passive"};
    return keys;
}

// m_folder is computed from m_file, so m_file must stay declared first. The path is made absolute
// because a bare file name has an empty parent path.
class Reader {
public:
    explicit Reader(fs::path file)
        : m_file(std::move(file))
        , m_folder(fs::absolute(m_file).parent_path())
    {
    }

    [[noreturn]] void refuse(const QByteArray& section, const QString& why) const
    {
        throw Failure(QStringLiteral("The settings file %1, section [%2]: %3")
                          .arg(displayPath(m_file), QString::fromLocal8Bit(section), why));
    }

    // For a settings file /srv/pub/a.ini, "product" becomes /srv/pub/product and "/data/p" stays
    // as it is. Only a leading "~/" means the home folder; "~name/x" is an ordinary relative path.
    [[nodiscard]] fs::path pathOf(const QByteArray& value) const
    {
        if (value.startsWith("~/")) {
            const char* home = std::getenv("HOME");
            return fs::path(home != nullptr ? home : "") / value.sliced(2).toStdString();
        }
        const fs::path path(value.toStdString());
        return path.is_absolute() ? path : m_folder / path;
    }

    // Every key of the section, checked against the known ones.
    [[nodiscard]] std::vector<std::pair<QByteArray, QByteArray>> entries(const IniDocument::Section& section,
                                                                         const std::set<QByteArray>& known) const
    {
        std::vector<std::pair<QByteArray, QByteArray>> found;
        std::set<QByteArray> seen;
        for (const IniDocument::Entry& entry : section.entries) {
            const QByteArray key = entry.key.toLower();
            // Commented-out lines can arrive as entries, and must be skipped before the look-up or
            // they would be refused as unknown keys.
            if (key.startsWith(';') || key.startsWith('#')) {
                continue;
            }
            if (!known.contains(key)) {
                refuse(section.name, QStringLiteral("the key %1 is not one of %2")
                                         .arg(QString::fromLocal8Bit(entry.key), knownList(known)));
            }
            // The lowered key is compared, so Folder= and folder= in one section clash.
            if (!seen.insert(key).second) {
                refuse(section.name, QStringLiteral("the key %1 is given twice").arg(QString::fromLocal8Bit(key)));
            }
            const QByteArray value = iniReadableValue(entry.value);
            // An empty value does not stand for the default; a key that is not wanted has to be
            // left out.
            if (value.isEmpty()) {
                refuse(section.name, QStringLiteral("the key %1 has no value").arg(QString::fromLocal8Bit(key)));
            }
            found.emplace_back(key, value);
        }
        return found;
    }

private:
    static QString knownList(const std::set<QByteArray>& known)
    {
        QStringList names;
        for (const QByteArray& name : known) {
            names.append(QString::fromLatin1(name));
        }
        return names.join(QStringLiteral(", "));
    }

    fs::path m_file;
    fs::path m_folder;
};

void readProduct(const Reader& reader, const IniDocument::Section& section, PublisherSettings& settings)
{
    for (const auto& [key, value] : reader.entries(section, productKeys())) {
        if (key == "folder") {
            settings.folder = reader.pathOf(value);
        } else if (key == "path") {
            settings.product = value.toStdString();
        } else if (key == "key") {
            settings.key = reader.pathOf(value);
        } else if (key == "public_key") {
            settings.publicKey = reader.pathOf(value);
        } else if (key == "expires") {
            settings.expires = value.toStdString();
        } else if (key == "rollout_days") {
            settings.rolloutDays = value.toStdString();
        } else {
            settings.history = reader.pathOf(value);
        }
    }
}

ServerSettings readServer(const Reader& reader, const IniDocument::Section& section)
{
    ServerSettings server;
    // The name keeps the letter case of the file: "server Primary" gives "Primary".
    server.name = QString::fromLocal8Bit(section.name.sliced(kServerPrefix.size()).trimmed());
    for (const auto& [key, value] : reader.entries(section, serverKeys())) {
        if (key == "address") {
            server.address = value.toStdString();
        } else if (key == "password_file") {
            server.passwordFile = reader.pathOf(value);
        } else if (key == "tls") {
            server.tls = value.toStdString();
        } else if (key == "tls_ca") {
            server.tlsCa = reader.pathOf(value);
        } else if (key == "tls_fingerprint") {
            // Only passive can reach this point, since entries has refused every key outside
            // serverKeys.
            server.tlsFingerprint = value.toStdString();
        } else if (value == "1" || value == "0") {
            server.passive = value == "1";
        } else {
            reader.refuse(section.name, QStringLiteral("passive is 1 or 0, not %1").arg(QString::fromLocal8Bit(value)));
        }
    }
    // Checked after the loop because the keys may come in any order.
    if (server.address.empty()) {
        reader.refuse(section.name, QStringLiteral("a server needs its address=ftp://user@host[:port]/<folder>"));
    }
    return server;
}

} // namespace

std::optional<PublisherSettings> loadPublisherSettings(const std::optional<fs::path>& file)
{
    std::error_code error;
    // Only the default file may be absent; a file that was named goes straight on to being read.
    // With the error code, exists does not throw, and a failed test counts as absent.
    if (!file && !fs::exists(kDefaultSettingsFile, error)) {
        return std::nullopt;
    }
    PublisherSettings settings;
    settings.file = file.value_or(fs::path(kDefaultSettingsFile));
    const Reader reader(settings.file);
    const IniDocument document = IniDocument::parse(readWholeFile(settings.file));
    std::set<QByteArray> sections;
    for (const IniDocument::Section& section : document.sections()) {
        const QByteArray name = section.name.toLower();
        // Lowered names are compared, so [Server A] and [server a] count as the same section.
        if (!sections.insert(name).second) {
            reader.refuse(section.name, QStringLiteral("the section is given twice"));
        }
        if (name == "product") {
            readProduct(reader, section, settings);
        } else if (name.startsWith(kServerPrefix) && name.size() > kServerPrefix.size()) {
            settings.servers.push_back(readServer(reader, section));
            // The size is taken after the push: the first server sees 1 and is no mirror, the
            // second sees 2 and is one. The order of the sections therefore decides which is the
            // update server.
            settings.servers.back().mirror = settings.servers.size() > 1;
        } else {
            reader.refuse(section.name, QStringLiteral("the sections are [product] and [server <name>]"));
        }
    }
    return settings;
}

} // namespace au::publish
