#pragma once

#include "common/message.h"
#include "platform/folder.h"

#include <QString>

#include <optional>

namespace au {

// The installation a run works on: its folder as the settings and the texts name it, and that folder
// opened once, so that every read and write of the run goes through the one handle, beneath it and never
// through a link.
class Installation {
public:
    Installation() = default;
    // Opens appDir (with or without its final separator). A folder that cannot be opened is kept with its
    // reason, which every later use raises.
    explicit Installation(const QString& appDir);

    // The folder, always ending in a separator.
    [[nodiscard]] const QString& appDir() const { return m_appDir; }
    [[nodiscard]] bool isOpen() const { return m_folder.has_value(); }
    // The opened folder; throws platform::PathFailure with the reason it could not be opened.
    [[nodiscard]] const platform::Folder& folder() const;
    // The resolved path of a name below the installation ("Update/nowlog", "version.ini").
    [[nodiscard]] QString path(const QString& relative) const;

private:
    QString m_appDir;
    std::optional<platform::Folder> m_folder;
    Message m_failure;
};

} // namespace au
