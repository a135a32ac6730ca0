/*
 * A QSlider that first sets the value under the press point, then lets QSlider handle the press.
 */
#include "halvex/widgets/Slider.h"

#include <QMouseEvent>

Slider::Slider(QWidget *parent) : QSlider(parent) {}

Slider::Slider(Qt::Orientation orientation, QWidget *parent) : QSlider(orientation, parent) {}

// Example: horizontal, range 0–100, width 200, x 50 gives 25. Vertical, height 200, y 50 gives 100
// - 25 = 75. An empty size gives the minimum (horizontal) or maximum (vertical).
int Slider::valueAt(Qt::Orientation orientation, int minimum, int maximum, const QPoint &pos,
                    const QSize &size)
{
    const double range = double(maximum) - double(minimum);
    if (orientation == Qt::Horizontal) {
        if (size.width() <= 0)
            return minimum;
        return static_cast<int>(minimum + double(pos.x()) / size.width() * range);
    }
    if (size.height() <= 0)
        return maximum;
    return static_cast<int>(maximum - double(pos.y()) / size.height() * range);
}

void Slider::mousePressEvent(QMouseEvent *event)
{
    setValue(valueAt(orientation(), minimum(), maximum(), event->pos(), size()));
    QSlider::mousePressEvent(event);
}
