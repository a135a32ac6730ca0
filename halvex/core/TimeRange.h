// One recorded interval of a camera: start and end at second resolution, both ends
// inside the recording. A day's recordings travel as a QVector of them (record query,
// timeline, download time span).
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QVector>

struct TimeRange {
    QDateTime start;
    QDateTime end;
};

Q_DECLARE_METATYPE(TimeRange)
