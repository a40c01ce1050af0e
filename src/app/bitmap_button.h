#pragma once

#include <QColor>
#include <QPushButton>

namespace au {

// The flat bitmap button of the window: a face colour, a one-pixel frame and a lighter face while the
// mouse is over it. Only the look differs from a push button; clicks and mnemonics behave the same.
class BitmapButton : public QPushButton {
    Q_OBJECT

public:
    explicit BitmapButton(const QString& caption, QWidget* parent = nullptr);

    static constexpr QColor faceColor() { return {244, 244, 240}; }
    static constexpr QColor frameColor() { return {0, 60, 116}; }
    static constexpr QColor hotColor() { return {222, 234, 248}; }
};

} // namespace au
