/*
 * Keeps a replaceable clock in a function-local static: now() calls it when one is set and
 * otherwise reads the system's local date and time, and today() takes its date.
 */
#include "halvex/widgets/WidgetClock.h"

namespace widgetclock {
namespace {

std::function<QDateTime()> &source()
{
    static std::function<QDateTime()> clock;
    return clock;
}

} // namespace

QDateTime now()
{
    const auto &clock = source();
    return clock ? clock() : QDateTime::currentDateTime();
}

QDate today()
{
    return now().date();
}

void setSource(std::function<QDateTime()> clock)
{
    source() = std::move(clock);
}

} // namespace widgetclock
