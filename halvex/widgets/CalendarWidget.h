// The month calendar that drops down from the date field: 42 day cells from Monday with
// the neighbouring months greyed, a "2024年3月" header that opens a year and month
// picker, and arrows that step a month (never past today's month, nor outside 1901 ...
// 2099). A click on a day emits `clicked` and closes the calendar unless the day lies
// after the maximum date. "Today" is widgetclock::today(). GUI thread only.
#pragma once

#include "halvex/widgets/CalendarDateItem.h"

#include <QColor>
#include <QDate>
#include <QList>
#include <QWidget>

namespace Ui {
class CalendarWidget;
}
class QLabel;
class CalendarDateSelectWidget;
class CalendarDateBoxWidget;

class CalendarWidget : public QWidget {
    Q_OBJECT
public:
    explicit CalendarWidget(QWidget *parent = nullptr);
    ~CalendarWidget() override;

    // Stored when different; no repaint.
    void setMaximumDate(const QDate &date);
    QDate maximumDate() const { return maximumDate_; }
    // Shows (year, month) with `day` selected; in today's month a later day becomes
    // today's, and a day the month does not have becomes its last.
    void setCurrentDate(int year, int month, int day);
    QDate date() const { return date_; }

    const QList<CalendarDateItem *> &items() const { return items_; }
    CalendarDateSelectWidget *selectWidget() const { return selectWidget_; }
    CalendarDateBoxWidget *dateBox() const { return dateBox_; }

    QSize sizeHint() const override { return QSize(504, 320); }
    QSize minimumSizeHint() const override { return QSize(504, 320); }

signals:
    void clicked(QDate date);

public slots:
    void onDateBoxClicked();
    void onPrevMonthBtnClicked();
    void onNextMonthBtnClicked();
    void onDateChanged(QDate date);
    void itemClicked(QDate date, CalendarDateItem::DayType day_type);

protected:
    void leaveEvent(QEvent *event) override;

private:
    void updateDays();
    QString styleSheetText() const;

    Ui::CalendarWidget *ui_;
    QColor borderColor_{100, 100, 100};
    QColor textColor_{189, 189, 189};
    QColor backgroundColor_{49, 50, 53};
    QString prevImage_;
    QString prevHoverImage_;
    QString nextImage_;
    QString nextHoverImage_;
    QList<QLabel *> weekLabels_;
    QList<CalendarDateItem *> items_;
    CalendarDateSelectWidget *selectWidget_ = nullptr;
    CalendarDateBoxWidget *dateBox_ = nullptr;
    QDate date_;
    QDate maximumDate_;
};
