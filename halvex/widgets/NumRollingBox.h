// A number picker that is dragged or wheeled: the current number sits in a centre band,
// its neighbours above and below shrink and fade with their distance; a release or a
// wheel turn settles the column with a 300 ms OutQuad animation. The time box holds three
// (hours, minutes, seconds). GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

class QPropertyAnimation;

class NumRollingBox : public QWidget {
    Q_OBJECT
    // The column's displacement from its rest position in pixels; the settle animation
    // drives it.
    Q_PROPERTY(int offset READ offset WRITE setOffset)
public:
    explicit NumRollingBox(QWidget *parent = nullptr);

    // Stores all three (no checks) and repaints.
    void setRange(int minimum, int maximum, int value);
    // Takes the value only when minimum <= value <= maximum.
    void setValue(int value);
    int value() const { return value_; }
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    int offset() const { return offset_; }
    void setOffset(int offset);
    bool isDragging() const { return dragging_; }
    QPropertyAnimation *animation() const { return animation_; }

    // The pen alpha of a number drawn `distance` pixels from the centre of a box
    // `height` pixels high: 255 at the centre, falling by 510 per height, never below 0.
    static int alphaAt(int distance, int height);

signals:
    // Every settle that is not at either end of the range, with the new value.
    void currentValueChanged(int value);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void settle();
    void paintNumber(QPainter &painter, int number, int displacement);

    int minimum_ = 0;
    int maximum_ = 0;
    int value_ = 0;
    int offset_ = 0;
    bool dragging_ = false;
    int pressY_ = 0;
    QPropertyAnimation *animation_ = nullptr;
    const int rows_ = 7;
    QColor textColor_{189, 189, 189};
};
