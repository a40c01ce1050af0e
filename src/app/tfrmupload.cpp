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
    hooks.requestQuit = [] { QCoreApplication::quit(); };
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
