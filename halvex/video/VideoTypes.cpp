/*
 * Registers the video record types and the two vector types with Qt's meta-type system once per
 * process, so queued signal connections can carry them.
 */
#include "halvex/video/VideoTypes.h"

#include <mutex>

void registerVideoMetaTypes()
{
    static std::once_flag once;
    // call_once runs the registration a single time even when first called from several threads at
    // once.
    std::call_once(once, [] {
        qRegisterMetaType<TimeRange>("TimeRange");
        qRegisterMetaType<QVector<TimeRange>>("QVector<TimeRange>");
        qRegisterMetaType<PtzPreset>("PtzPreset");
        qRegisterMetaType<QVector<PtzPreset>>("QVector<PtzPreset>");
        qRegisterMetaType<VideoAnalyserData>("VideoAnalyserData");
        qRegisterMetaType<VideoWidgetStatus>("VideoWidgetStatus");
        qRegisterMetaType<VideoType>("VideoType");
        qRegisterMetaType<VideoChildType>("VideoChildType");
    });
}
