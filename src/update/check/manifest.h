#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace au {

// One section of a version manifest: a file that the version brings.
struct ManifestEntry {
    QByteArray name; // path relative to the product folder; empty when the section has no Name
    QByteArray type; // folder kind: "BIN" and "SCRIPTS" in any case have rules of their own
    QByteArray size; // shown as written, never interpreted
    QByteArray date; // shown as written, never interpreted
};

// The sections of a manifest in file order, read by the settings-file rules (keys in any case, a
// missing key is empty text, the first section of a name answers for its name). A manifest is read
// once: it is the server's file, and nobody changes it while it is read.
[[nodiscard]] QList<ManifestEntry> readManifest(QByteArrayView content);

// Whether an entry may become a row of the download list: its name stays below the staging folder,
// and for a program file ("BIN") so does the name without its four-character folder prefix.
[[nodiscard]] bool isListableEntry(const ManifestEntry& entry);

} // namespace au
