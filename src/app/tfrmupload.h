#pragma once

#include "install/install_step.h"

#include <QWidget>

class QLabel;

namespace au {

class UserPrompts;

// The install-step window. It is never shown; it owns the install step that ends every download run,
// which asks the program to end once control returns to the message loop.
class Tfrmupload : public QWidget {
    Q_OBJECT

public:
    Tfrmupload(const QString& executableFolder, UserPrompts* prompts, QWidget* parent = nullptr);

    [[nodiscard]] InstallStep& installStep() { return m_installStep; }

    // Copies the staging tree over the installation folder, starts the product, records the versions,
    // empties the staging tree and asks the program to end.
    bool InstallUpdate(bool downloadComplete = true);

    QLabel* Animate1 = nullptr; // the file-copy animation; never started

private:
    InstallStep m_installStep;
};

} // namespace au
