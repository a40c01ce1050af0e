#include "app/message_box_prompts.h"

#include <QMessageBox>
#include <QWidget>

namespace au {

namespace {
// The boxes carry the title of the window they belong to, as the platform's own boxes carry the
// application's title.
QString titleOf(const QWidget* owner)
{
    return owner != nullptr ? owner->window()->windowTitle() : QString();
}
} // namespace

bool MessageBoxPrompts::confirm(const QString& question)
{
    return QMessageBox::question(m_owner, titleOf(m_owner), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

void MessageBoxPrompts::message(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, titleOf(m_owner), text, QMessageBox::Ok, m_owner);
    box.exec();
}

void MessageBoxPrompts::failure(const QString& text)
{
    QMessageBox::critical(m_owner, titleOf(m_owner), text);
}

} // namespace au
