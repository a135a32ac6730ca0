// One recorded interval of a channel: start and end, both inside, second resolution.
// The video engine hands one to the download manager for each download it asks for.
#pragma once

#include <QDateTime>
#include <QMetaType>

struct TimeRange {
    QDateTime start;
    QDateTime end;
};
Q_DECLARE_METATYPE(TimeRange)
