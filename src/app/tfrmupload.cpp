#include "app/tfrmupload.h"

#include <QCoreApplication>
#include <QLabel>

namespace au {

namespace {
InstallStep::Hooks installHooks(UserPrompts* prompts)
{
    InstallStep::Hooks hooks;
    hooks.prompts = prompts;
    // Takes effect when control returns to the message loop, after the download handler has returned.
    // exit(), not quit(): quit() first asks every window to close, which would run the main window's close
    // handler and write its settings into the Davazire.inf just installed, or keep the program open when
    // that write fails. On this path the windows stay as they are and only the loop ends.
    hooks.requestQuit = [] { QCoreApplication::exit(0); };
    hooks.launch = true;
    return hooks;
}
} // namespace

Tfrmupload::Tfrmupload(const QString& executableFolder, UserPrompts* prompts, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_installStep(executableFolder, installHooks(prompts))
{
    setObjectName(QStringLiteral("frmupload"));
    setWindowTitle(QStringLiteral("软件升级"));
    resize(311, 154);
    Animate1 = new QLabel(this);
    Animate1->setObjectName(QStringLiteral("Animate1"));
    Animate1->setGeometry(8, 8, 272, 60);
}

bool Tfrmupload::InstallUpdate(bool downloadComplete)
{
    return m_installStep.InstallUpdate(downloadComplete);
}

} // namespace au
