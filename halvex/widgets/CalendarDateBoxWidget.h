// The calendar's year and month picker: a column of years (1970 ... 2099) beside a column
// of months; picking either changes the shown date and closes the picker. The day is
// brought into the picked month (the 31st moved to April becomes the 30th, 29 February
// moved to a common year the 28th). GUI thread only.
#pragma once

#include <QDate>
#include <QWidget>

namespace Ui {
class CalendarDateBoxWidget;
}
class DateRollingBox;

class CalendarDateBoxWidget : public QWidget {
    Q_OBJECT
public:
    explicit CalendarDateBoxWidget(QWidget *parent = nullptr);
    ~CalendarDateBoxWidget() override;

    void setDate(const QDate &date);
    QDate date() const { return date_; }
    DateRollingBox *yearBox() const { return yearBox_; }
    DateRollingBox *monthBox() const { return monthBox_; }

    // (year, month, day) with the day clamped to 1 ... the month's length.
    static QDate clampedDate(int year, int month, int day);

signals:
    void dateChanged(QDate date);

public slots:
    void onYearSelected(int value);
    void onMonthSelected(int value);

private:
    void pick(int year, int month);

    Ui::CalendarDateBoxWidget *ui_;
    DateRollingBox *yearBox_ = nullptr;
    DateRollingBox *monthBox_ = nullptr;
    QDate date_;
};
