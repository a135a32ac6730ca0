// One day cell of the month calendar: the day number, greyed for the neighbouring
// months, on the selection circle when selected. GUI thread only.
#pragma once

#include <QColor>
#include <QDate>
#include <QWidget>

class CalendarDateItem : public QWidget {
    Q_OBJECT
public:
    enum DayType { PrevMonth = 0, NextMonth = 1, CurrentMonth = 2, CurrentMonthWeekend = 3 };
    Q_ENUM(DayType)

    explicit CalendarDateItem(QWidget *parent = nullptr);

    void setData(const QDate &date, DayType dayType);
    void setSelected(bool selected);
    QDate date() const { return date_; }
    DayType dayType() const { return dayType_; }
    bool isSelected() const { return selected_; }

    QSize sizeHint() const override { return QSize(30, 30); }
    QSize minimumSizeHint() const override { return QSize(30, 30); }

signals:
    void clicked(QDate date, CalendarDateItem::DayType day_type);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QColor backgroundColor_{49, 50, 53};
    QColor textColor_{189, 189, 189};
    QColor otherMonthTextColor_{102, 102, 102};
    QColor selectedTextColor_{255, 255, 255};
    bool selected_ = false;
    QString circleImagePath_;
    QDate date_;
    DayType dayType_ = CurrentMonth;
};
