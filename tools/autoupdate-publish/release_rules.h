#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

// What a site does with a product folder's files, as pure rules: where each file lands in the
// installation, which names there are the site's own, what the manifests name, and the release notes
// as sites read them. The publisher refuses, before anything changes, a release that sites would refuse
// or that would break them.
namespace au::publish {

// Where a signed file of the product folder lands in a site's installation: a program of bin/ at the
// top, every other file at its own path.
[[nodiscard]] QByteArray installedPathOf(QByteArrayView signedPath);

// A name of the installation that is a site's own: its settings (Davazire.inf, autoupdate.ini), which a
// release may ship only when it says so, and the updater's state (its log and its rotations, anything
// named .autoupdate*, the staging folder Update/, the check's own version.ini), which no release may
// ship. Letter case does not count, as on the sites' file systems.
enum class SiteFile { None, Settings, State };
[[nodiscard]] SiteFile siteFileOf(QByteArrayView installedPath);

// The refusal of a file of a release that lands on a site's own file, naming it and what to do.
[[nodiscard]] QString siteFileRefusal(const QString& shownFile, QByteArrayView installedPath, SiteFile kind);

// One section of a version manifest as the publisher writes it.
struct ManifestLine {
    QByteArray name; // the Name key: a path relative to the product folder, "bin/x" for a program
    QByteArray type; // BIN, SCRIPTS or the sub-folder's name
    QByteArray size;
    QByteArray date;
    // The file of the product folder the entry makes sites fetch, as SHA256SUMS names it.
    [[nodiscard]] QByteArray signedPath() const;
};

// The sections of a manifest, in file order; a section without Name is left out, as sites leave it.
[[nodiscard]] std::vector<ManifestLine> readManifestLines(QByteArrayView text);
// A manifest of these sections, named file1, file2, ... in order.
[[nodiscard]] QByteArray manifestTextOf(const std::vector<ManifestLine>& lines);

// The release notes as sites show them: GBK text. Notes that are UTF-8 (with or without a byte order
// mark) are converted; a character GBK cannot hold throws Failure naming it, its line and shownAs.
// Notes that are not UTF-8 are taken as the GBK text they then are.
[[nodiscard]] QByteArray notesInGbk(QByteArrayView notes, const QString& shownAs);

} // namespace au::publish
