// Records and callback tables of the media library (libstrevo.so).
//
// Every record is byte-packed and little-endian (PlayerAVStatistics alone uses natural
// alignment); the library reads the records handed in during the call only and keeps no
// pointer into them. The static_asserts pin sizes and offsets: they are binary interface.
//
// LoginParamsV2 and LoginParams are the device SDK's own login blocks (include/quorral.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/SdkErrorCode.h"
#include "include/TarvelDefine.h"
#include "include/quorral.h"

#if defined(_WIN32)
#  if defined(STREVO_BUILDING)
#    define STREVO_API __declspec(dllexport)
#  else
#    define STREVO_API __declspec(dllimport)
#  endif
#else
#  define STREVO_API __attribute__((visibility("default")))
#endif

// The player state reported through StrevoPlayerCallbacks::state.
enum PlayerStatus : int32_t {
    PLAYER_STATUS_CREATED = -1,  // never reported
    PLAYER_STATUS_OPENED = 0,
    PLAYER_STATUS_PLAYING = 1,
    PLAYER_STATUS_WAITING = 2,   // no picture for 3 s, resumed after a pause, or reopened
    PLAYER_STATUS_PAUSED = 3,
    PLAYER_STATUS_STOPPED = 4,
};

// Image format of a streaming screenshot; any other value is refused with 8.
enum AVImageFmtType : int32_t {
    AV_IMAGE_FMT_JPEG = 0,
    AV_IMAGE_FMT_PNG = 1,
};

#pragma pack(push, 1)

// Status of a login, on a Quorral thread: code as Quorral reports it when it gives the
// login up, or 0 when a dropped device link has come back (the streams reopen by
// themselves).
typedef void (*StrevoLoginStatusCallback)(int code, unsigned loginHandle, void *user);

struct LoginCallbacks {
    StrevoLoginStatusCallback status;
};

struct PreviewVideoParams {
    int32_t channel;
    int32_t streamType;      // 1 main, 2 sub
    int32_t hwDecodeType;    // 0 software, 7 hardware (codec library numbering)
    int32_t keepNv12;        // non-zero: hardware pictures stay NV12
    int32_t lowLatency;      // non-zero: pictures shown as soon as decoded
    int32_t extra;           // device stream value, fifth word of the open request
};

struct PlaybackParams {
    char fileName[256];
    char startTime[64];
    char endTime[64];
    int32_t channel;
    int32_t offsetSec;
    int32_t reserved;        // not read
    int32_t speed;
    int32_t hwDecodeType;
    int32_t keepNv12;
    int32_t lowLatency;
    int32_t timeoutMs;
};

struct TalkParams {
    int32_t channel;
    int32_t sampleRate;      // 8000 or 16000
    int32_t channels;
    int32_t reserved;
};

// Slot 0: a decoded picture (I420) or a block of PCM, borrowed for the call; null = the
// stream ended. Runs on the stream's render ("sv-rnd-<h>") or audio-output ("sv-aud-<h>")
// thread.
typedef void (*StrevoFrameCallback)(unsigned mediaHandle, const AVRealFrame *frame, void *user);
// Slot 1: a PlayerStatus value.
typedef void (*StrevoStateCallback)(unsigned mediaHandle, int state, void *user);
// Slot 2: playback only, at most once a second.
typedef void (*StrevoProgressCallback)(unsigned mediaHandle, uint64_t playedMs, void *user);
// Slot 3: an SdkErrorCode, once per new code; SDK_ERR_MP4_WRITE each time a local
// recording could not be written (the recording has stopped and its file is deleted).
typedef void (*StrevoErrorCallback)(unsigned mediaHandle, int code, void *user);
// Slot 4: length of the local recording so far.
typedef void (*StrevoRecordProgressCallback)(unsigned mediaHandle, uint64_t recordedMs, void *user);
// Slot 5: result of Strevo_LocalScreenshot; timeMs is wall-clock ms since 1970; bmp is a
// whole 24-bit BMP file borrowed for the call (null and 0 on failure).
typedef void (*StrevoScreenshotCallback)(int result, unsigned mediaHandle, uint64_t timeMs,
                                         const unsigned char *bmp, uint64_t size, void *user);

// Copied with the user pointer into the channel at open; every slot may be null. None of
// them may close its own stream (closing joins the thread that runs them).
struct StrevoPlayerCallbacks {
    StrevoFrameCallback frame;
    StrevoStateCallback state;
    StrevoProgressCallback progress;
    StrevoErrorCallback error;
    StrevoRecordProgressCallback recordProgress;
    StrevoScreenshotCallback screenshot;
};

// Stream description and start-up timings of one channel.
struct MediaKpiRecord {
    char deviceTextA[128];
    char deviceTextB[256];
    uint16_t deviceWord;
    int32_t channel;
    int32_t videoCodec;      // as the device reports it
    int32_t fps;
    int32_t width;
    int32_t height;
    int32_t audioCodec;      // as the device reports it
    int32_t sampleRate;
    int32_t audioChannels;
    int32_t kind;            // 0 live, 1 playback
    int32_t openResult;
    uint32_t deviceValueA;
    uint32_t timing0;
    uint32_t deviceValueB;
    uint32_t timingFirstPacket;   // ms from the open request to the first video packet
    uint32_t timingFirstDecode;   // ms of the first successful video decode
    uint32_t timingFirstCallback; // ms of the first picture callback
    uint32_t decodeMs[3];         // average, maximum, minimum
    uint32_t callbackMs[3];
    uint32_t packetQueueDepth[3];
    uint32_t frameQueueDepth[3];
    uint32_t frameDurationMs[3];
    uint8_t reserved[2];
    uint64_t videoBytes;
    uint64_t displayedMs;
};

#pragma pack(pop)

// Once a second per stream while switched on (natural alignment).
struct PlayerAVStatistics {
    uint64_t seconds;
    int32_t videoCodec;      // SdkCodecType
    int32_t fps;
    int32_t extra;
    int32_t width;
    int32_t height;
    int32_t audioCodec;      // SdkCodecType
    int32_t audioChannels;
    int32_t sampleRate;
    uint32_t picturesDisplayed;
    uint32_t videoPackets;
    uint32_t audioBlocksPlayed;
    uint32_t audioPackets;
    float picturesPerSec;
    float videoPacketsPerSec;
    double queuedVideoSec;
    double queuedAudioSec;
    float videoKbits;
    float audioKbits;
    float videoKbps;
    float audioKbps;
};

#pragma pack(push, 1)

typedef void (*StrevoKpiCallback)(unsigned mediaHandle, const MediaKpiRecord *record, void *user);
typedef void (*StrevoStatisticsCallback)(unsigned mediaHandle, const PlayerAVStatistics *stats, void *user);

struct PlayerPrivateCallbacks {
    StrevoKpiCallback kpi;              // when the channel's video stops
    StrevoStatisticsCallback statistics; // render thread, once a second while switched on
};

#pragma pack(pop)

// The image bytes are borrowed for the call; null and 0 unless result is 0.
typedef void (*StreamingScreenshotCallback)(SdkErrorCode result, unsigned loginHandle, int channel,
                                            const char *image, uint64_t size, AVImageFmtType format,
                                            void *user);

static_assert(sizeof(LoginCallbacks) == 8, "LoginCallbacks layout");
static_assert(sizeof(PreviewVideoParams) == 24, "PreviewVideoParams layout");
static_assert(offsetof(PreviewVideoParams, hwDecodeType) == 8, "PreviewVideoParams layout");
static_assert(offsetof(PreviewVideoParams, lowLatency) == 16, "PreviewVideoParams layout");
static_assert(offsetof(PreviewVideoParams, extra) == 20, "PreviewVideoParams layout");
static_assert(sizeof(PlaybackParams) == 416, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, startTime) == 256, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, endTime) == 320, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, channel) == 384, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, offsetSec) == 388, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, speed) == 396, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, hwDecodeType) == 400, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, keepNv12) == 404, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, lowLatency) == 408, "PlaybackParams layout");
static_assert(offsetof(PlaybackParams, timeoutMs) == 412, "PlaybackParams layout");
static_assert(sizeof(TalkParams) == 16, "TalkParams layout");
static_assert(offsetof(TalkParams, sampleRate) == 4, "TalkParams layout");
static_assert(offsetof(TalkParams, channels) == 8, "TalkParams layout");
static_assert(sizeof(StrevoPlayerCallbacks) == 48, "StrevoPlayerCallbacks layout");
static_assert(offsetof(StrevoPlayerCallbacks, error) == 24, "StrevoPlayerCallbacks layout");
static_assert(offsetof(StrevoPlayerCallbacks, screenshot) == 40, "StrevoPlayerCallbacks layout");
static_assert(sizeof(PlayerPrivateCallbacks) == 16, "PlayerPrivateCallbacks layout");
static_assert(offsetof(PlayerPrivateCallbacks, statistics) == 8, "PlayerPrivateCallbacks layout");
static_assert(sizeof(MediaKpiRecord) == 528, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, deviceTextB) == 128, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, deviceWord) == 384, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, channel) == 386, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, videoCodec) == 390, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, fps) == 394, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, width) == 398, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, height) == 402, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, audioCodec) == 406, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, sampleRate) == 410, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, audioChannels) == 414, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, kind) == 418, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, openResult) == 422, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, deviceValueA) == 426, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, timingFirstPacket) == 438, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, timing0) == 430, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, deviceValueB) == 434, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, timingFirstDecode) == 442, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, timingFirstCallback) == 446, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, decodeMs) == 450, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, callbackMs) == 462, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, packetQueueDepth) == 474, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, frameQueueDepth) == 486, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, frameDurationMs) == 498, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, reserved) == 510, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, videoBytes) == 512, "MediaKpiRecord layout");
static_assert(offsetof(MediaKpiRecord, displayedMs) == 520, "MediaKpiRecord layout");
static_assert(sizeof(PlayerAVStatistics) == 96, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, videoCodec) == 8, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, fps) == 12, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, extra) == 16, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, width) == 20, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, height) == 24, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, audioCodec) == 28, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, audioChannels) == 32, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, sampleRate) == 36, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, picturesDisplayed) == 40, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, videoPackets) == 44, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, audioBlocksPlayed) == 48, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, audioPackets) == 52, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, videoPacketsPerSec) == 60, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, queuedAudioSec) == 72, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, audioKbits) == 84, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, videoKbps) == 88, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, picturesPerSec) == 56, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, queuedVideoSec) == 64, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, videoKbits) == 80, "PlayerAVStatistics layout");
static_assert(offsetof(PlayerAVStatistics, audioKbps) == 92, "PlayerAVStatistics layout");
