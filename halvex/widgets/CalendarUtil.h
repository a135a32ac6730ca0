// Gregorian arithmetic behind the month grid. Months count from January = 1; weekdays
// from Sunday = 0 to Saturday = 6. Stateless; any thread.
#pragma once

class CalendarUtil {
public:
    static CalendarUtil &instance();

    bool isLeapYear(int year) const;
    // 30 for a month number outside 1 ... 12.
    int daysOfMonth(int year, int month) const;
    // Days of the year before the first of the month; 0 outside 2 ... 12.
    int daysBeforeMonth(int year, int month) const;
    // The weekday of the first of the month, 0 = Sunday.
    int firstWeekDay(int year, int month) const;

private:
    CalendarUtil() = default;
};
