/*
 * Builds the year and month picker on the designer's rectangles and turns a value picked in either
 * column into a new date. Each column's valueSelected goes to a slot that pairs the picked value
 * with the other part of the current date. While no date is set, it uses the other column's shown
 * value instead. pick then clamps the day, emits dateChanged and hides the widget.
 */
#include "halvex/widgets/CalendarDateBoxWidget.h"

#include "halvex/widgets/CalendarUtil.h"
#include "halvex/widgets/DateRollingBox.h"
#include "halvex/widgets/WidgetClock.h"

#include "ui_CalendarDateBoxWidget.h"

#include <algorithm>

CalendarDateBoxWidget::CalendarDateBoxWidget(QWidget *parent)
    : QWidget(parent), ui_(new Ui::CalendarDateBoxWidget)
{
    ui_->setupUi(this);
    const QDate today = widgetclock::today();

    // The layout has not run yet: the columns take the rectangles' designed sizes.
    yearBox_ = new DateRollingBox(ui_->dateBoxYearRect);
    yearBox_->setGeometry(QRect(QPoint(0, 0), ui_->dateBoxYearRect->minimumSize()));
    yearBox_->setType(0);
    // The year column covers 1970 to 2099 and starts on today's year; the month column below
    // starts on today's month.
    yearBox_->setRange(1970, 2099, today.year());

    monthBox_ = new DateRollingBox(ui_->dateBoxMonthRect);
    monthBox_->setGeometry(QRect(QPoint(0, 0), ui_->dateBoxMonthRect->minimumSize()));
    monthBox_->setType(1);
    monthBox_->setRange(1, 12, today.month());

    connect(yearBox_, &DateRollingBox::valueSelected, this, &CalendarDateBoxWidget::onYearSelected);
    connect(monthBox_, &DateRollingBox::valueSelected, this, &CalendarDateBoxWidget::onMonthSelected);
}

CalendarDateBoxWidget::~CalendarDateBoxWidget()
{
    delete ui_;
}

QDate CalendarDateBoxWidget::clampedDate(int year, int month, int day)
{
    // The day is clamped to 1 ... the month's length: with last at 28 for February of a common
    // year, day 31 becomes 28 and day 0 becomes 1.
    const int last = CalendarUtil::instance().daysOfMonth(year, month);
    return QDate(year, month, std::clamp(day, 1, last));
}

void CalendarDateBoxWidget::setDate(const QDate &date)
{
    date_ = date;
    yearBox_->setValue(date.year());
    monthBox_->setValue(date.month());
}

void CalendarDateBoxWidget::pick(int year, int month)
{
    // Keeping the day as it is would give an invalid date for a shorter month.
    date_ = clampedDate(year, month, date_.isValid() ? date_.day() : 1);
    emit dateChanged(date_);
    hide();
}

void CalendarDateBoxWidget::onYearSelected(int value)
{
    pick(value, date_.isValid() ? date_.month() : monthBox_->value());
}

void CalendarDateBoxWidget::onMonthSelected(int value)
{
    pick(date_.isValid() ? date_.year() : yearBox_->value(), value);
}
