#pragma once

#include <QString>

namespace au {

// Whether a name below the installation, as Sys_name gives it (either separator, any case, "./" parts
// allowed), is one of the updater's own files: its settings (autoupdate.ini, and Davazire.inf, which
// it writes), its log (autoupdate.log and the kept ones), its lock and state (every name that begins
// with .autoupdate), the check's copies of version.ini and updatelog.txt, and the staging tree Update.
// None of them may be started as the product: whoever can make the updater write them chooses what
// they hold.
[[nodiscard]] bool isUpdatersOwnFile(const QString& name);

} // namespace au
