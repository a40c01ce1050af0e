#include "app/bitmap_button.h"

namespace au {

namespace {
QString rgb(const QColor& colour)
{
    return QStringLiteral("rgb(%1, %2, %3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
}
} // namespace

BitmapButton::BitmapButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent)
{
    // A style sheet rather than a palette: the platform styles ignore a button's palette for the face,
    // and only the style sheet's :hover gives the hot tracking on every style.
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; padding: 0 4px; }"
                                 "QPushButton:hover { background-color: %3; }"
                                 "QPushButton:pressed { background-color: %2; color: white; }"
                                 "QPushButton:disabled { color: rgb(150, 150, 150); }")
                      .arg(rgb(faceColor()), rgb(frameColor()), rgb(hotColor())));
}

} // namespace au
