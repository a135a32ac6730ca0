// A slider that jumps to the pressed position (the timeline module's companion; the PTZ
// panel's speed slider). GUI thread only.
#pragma once

#include <QSlider>

class Slider : public QSlider {
    Q_OBJECT
public:
    explicit Slider(QWidget *parent = nullptr);
    explicit Slider(Qt::Orientation orientation, QWidget *parent = nullptr);

    // The value under a press at `pos` of a slider of `size`: across the width for a
    // horizontal slider, from the top (maximum) down for a vertical one; truncated.
    static int valueAt(Qt::Orientation orientation, int minimum, int maximum, const QPoint &pos,
                       const QSize &size);

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
