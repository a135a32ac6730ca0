#include "halvex/core/WindowHelpers.h"

#include <QVariant>
#include <QWidget>

void setFramelessWindow(QWidget *widget, bool tool, bool stayOnTop, bool minMaxButtons)
{
    widget->setProperty("canMove", true);
    Qt::WindowFlags flags = Qt::FramelessWindowHint;
    if (tool)
        flags |= Qt::Tool;
    if (stayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    if (minMaxButtons)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
    widget->setWindowFlags(flags);
}
