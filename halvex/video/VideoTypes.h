// The records that travel between the video engine and its callers: what kind of stream a
// window shows, which part of its session an error concerns, recorded intervals, presets,
// the statistics record and a window's status snapshot.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <cstdint>

enum VideoType : int32_t {
    VideoTypeReal = 1,
    VideoTypePlayback = 2,
};

enum VideoChildType : int32_t {
    VideoChildVideo = 0,
    VideoChildAudio = 1,
    VideoChildTalk = 2,
    VideoChildLocalRecord = 3,
    VideoChildSnap = 5,
    VideoChildRecordQuery = 6,
};

// A recorded interval, both ends inside, second resolution.
struct TimeRange {
    QDateTime start;
    QDateTime end;
};

struct PtzPreset {
    int id = 0;
    QString name;  // empty for a free slot
};

// One statistics record of a stream, copied field by field from PlayerAVStatistics.
struct VideoAnalyserData {
    uint64_t elapsedSec = 0;
    int32_t videoCodec = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int32_t gop = 0;
    int32_t audioCodec = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    float videoKbps = 0;
    float videoKbpsAvg = 0;
    uint32_t receivedVideoPackets = 0;
    uint32_t displayedPictures = 0;
    float receivedPacketsPerSecond = 0;
    float displayedPicturesPerSecond = 0;
    double videoQueueSec = 0;
    double audioQueueSec = 0;
};

// The snapshot of one window's node that videoStatusChanged carries.
struct VideoWidgetStatus {
    QString id;
    QDateTime playTime;
    bool subStream = false;
    bool audio = false;
    bool talk = false;
    bool localRecord = false;
    int videoType = 0;
    float speed = 1.0f;
};

Q_DECLARE_METATYPE(TimeRange)
Q_DECLARE_METATYPE(PtzPreset)
Q_DECLARE_METATYPE(VideoAnalyserData)
Q_DECLARE_METATYPE(VideoWidgetStatus)
Q_DECLARE_METATYPE(VideoType)
Q_DECLARE_METATYPE(VideoChildType)

// Registers the records above with Qt's meta-type system (names as declared, plus
// "QVector<TimeRange>" and "QVector<PtzPreset>"). Idempotent; any thread.
void registerVideoMetaTypes();
