// The wall clock that the date and time widgets read (today's date in the calendar, the
// timeline's "now"). Tests replace it to pin "today"; the program never does.
// GUI thread only.
#pragma once

#include <QDate>
#include <QDateTime>

#include <functional>

namespace widgetclock {

// The current local date and time: QDateTime::currentDateTime() unless replaced.
QDateTime now();
// The date of now().
QDate today();
// Replaces the clock; an empty function restores the system clock.
void setSource(std::function<QDateTime()> source);

} // namespace widgetclock
