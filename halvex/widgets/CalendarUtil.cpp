/*
 * Gregorian arithmetic for the month grid, reached through one function-local static instance;
 * firstWeekDay adds daysBeforeMonth to the weekday of 1 January, and both depend on isLeapYear.
 */
#include "halvex/widgets/CalendarUtil.h"

CalendarUtil &CalendarUtil::instance()
{
    static CalendarUtil util;
    return util;
}

bool CalendarUtil::isLeapYear(int year) const
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int CalendarUtil::daysOfMonth(int year, int month) const
{
    switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
        return 31;
    case 2:
        return isLeapYear(year) ? 29 : 28;
    default:
        return 30;
    }
}

int CalendarUtil::daysBeforeMonth(int year, int month) const
{
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 2 || month > 12)
        return 0;
    return kBefore[month - 1] + (month >= 3 && isLeapYear(year) ? 1 : 0);
}

int CalendarUtil::firstWeekDay(int year, int month) const
{
    const int y1 = year - 1;
    // The inner sum is the weekday of 1 January. For year 2024 it is 2514 % 7 = 1, a Monday. March
    // then adds 60 days, and 61 % 7 = 5, a Friday.
    return (daysBeforeMonth(year, month) + (year + y1 / 4 - y1 / 100 + y1 / 400) % 7) % 7;
}
