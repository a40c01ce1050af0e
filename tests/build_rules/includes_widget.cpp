// Stands for a core source that reaches for a widget; it must not build with the core's settings.
#include <QtWidgets/QLabel>

int probe()
{
    return sizeof(QLabel) > 0 ? 0 : 1;
}
