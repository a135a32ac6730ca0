// A column of six numbers (years with "年", months with "月") that the wheel scrolls one
// value at a time and a press picks from. The calendar's year and month picker holds
// two. GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

class DateRollingBox : public QWidget {
    Q_OBJECT
public:
    explicit DateRollingBox(QWidget *parent = nullptr);

    // 0 years ("年"), 1 months ("月"), anything else no suffix. Repaints on a change.
    void setType(int type);
    void setRange(int minimum, int maximum, int value);
    // Ignored outside [minimum, maximum]; a new value also resets the highlighted row to
    // the current value's.
    void setValue(int value);

    int type() const { return type_; }
    int value() const { return value_; }
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    int offset() const { return offset_; }
    int selectY() const { return selectY_; }

signals:
    // The value of the row a press landed on (the box's own value does not change).
    void valueSelected(int value);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Visits the six shown rows (value - 2 ... value + 3 within the range) with their tops;
    // the visitor returns false to stop.
    using RowVisitor = std::function<bool(int value, int offset, int top)>;
    void forEachRow(int value, int offset, const RowVisitor &visit) const;
    void paintNum(QPainter *painter, int value, int offset);
    void checkSelect(int value, int offset);
    bool isSelectedRow(int top);
    QString label(int number) const;

    int cellHeight() const { return (height() - 1) / 6; }
    int middle() const { return (height() - 1) / 2; }

    int type_ = 0;
    int minimum_ = 0;
    int maximum_ = 0;
    int value_ = 0;
    int offset_ = 0;
    int selectY_ = 0;
    QColor textColor_{189, 189, 189};
    QColor selectedTextColor_{21, 172, 184};
    QColor selectedFillColor_{91, 92, 99};
};
