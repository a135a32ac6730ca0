// Quorral: the device network SDK (libquorral.so).
//
// A flat C interface: every function returns an SdkErrorCode (0 = success) and passes
// handles by out-parameter. Handles are non-zero 32-bit numbers, unique for the life of
// the process and never reused; an unknown handle gives SDK_ERR_INVALID_HANDLE (10).
//
// Ownership and threads, for every function below:
// - Request blocks are read during the call only; result blocks are written before the
//   call returns; nothing is kept pointing into caller memory.
// - Callbacks run on Quorral's own threads ("qr-io-<n>", one per login), never while a
//   Quorral lock is held, and never before the open call that created the handle has
//   returned. Everything handed to a callback (packets, records, bytes) is borrowed for
//   the duration of the call.
// - After Close* (or QUORRAL_Logout) returns, no callback for that handle runs or starts,
//   except one that the caller is itself inside of (a close from its own callback).
// - QUORRAL_Pause, QUORRAL_Speed, QUORRAL_ForceKeyFrame and QUORRAL_SendTalk do not wait
//   for the device, so they may be called from inside a packet callback. The other calls
//   wait for the device's answer and refuse (SDK_ERR_NOT_ALLOWED) when called from a
//   callback of the same login.
// - A dropped link is retried with the same login handle until the device answers or the
//   login is logged out: every QUORRAL_RETRY_INTERVAL_MS (300 ms) for the first
//   QUORRAL_RETRY_MS (30 s) of an outage, then every QUORRAL_RETRY_SLOW_MS (2000 ms).
//   Success is reported through `reconnected` (the caller then reopens its streams, whose
//   old handles stay valid for closing but receive nothing more). A device that does not
//   take the link back at the first try is reported once per outage through `status`
//   with SDK_ERR_NET_DISCONNECTED, and retrying goes on. A login refusal (13-15, 16),
//   which retrying cannot cure, ends the retries and is reported through `status` with
//   its code: the login stays registered, dead, until QUORRAL_Logout.
//
// All records are byte-packed and little-endian; the static_asserts pin their layouts.
// Times in texts are local times "yyyy-MM-dd HH:mm:ss"; stamps are milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/SdkErrorCode.h"
#include "include/TarvelDefine.h"  // NetFrameType: the frame type numbering of packets

#if defined(_WIN32)
#  if defined(QUORRAL_BUILDING)
#    define QUORRAL_API __declspec(dllexport)
#  else
#    define QUORRAL_API __declspec(dllimport)
#  endif
#else
#  define QUORRAL_API __attribute__((visibility("default")))
#endif

// Raw codec numbers of the open results, the playback result and the work-file header.
enum QuorralRawCodec : int32_t {
    QUORRAL_VIDEO_H264 = 1,
    QUORRAL_VIDEO_H265 = 4,
    QUORRAL_AUDIO_PCM = 0,     // 8-bit signed PCM
    QUORRAL_AUDIO_AMR = 1,
    QUORRAL_AUDIO_SPEEX = 2,
    QUORRAL_AUDIO_ADPCM = 3,
    QUORRAL_AUDIO_AAC = 4,     // ADTS framed
    QUORRAL_AUDIO_G711A = 5,
    QUORRAL_AUDIO_G711U = 6,
};

// PTZ commands of QUORRAL_PtzCtrl. Moves start on their command and stop on 18.
enum QuorralPtzCommand : int32_t {
    QUORRAL_PTZ_UP = 1,
    QUORRAL_PTZ_DOWN = 2,
    QUORRAL_PTZ_LEFT = 3,
    QUORRAL_PTZ_RIGHT = 4,
    QUORRAL_PTZ_IRIS_OPEN = 5,
    QUORRAL_PTZ_IRIS_CLOSE = 6,
    QUORRAL_PTZ_FOCUS_NEAR = 7,
    QUORRAL_PTZ_FOCUS_FAR = 8,
    QUORRAL_PTZ_ZOOM_IN = 9,
    QUORRAL_PTZ_ZOOM_OUT = 10,
    QUORRAL_PTZ_UP_LEFT = 11,
    QUORRAL_PTZ_UP_RIGHT = 12,
    QUORRAL_PTZ_DOWN_LEFT = 13,
    QUORRAL_PTZ_DOWN_RIGHT = 14,
    QUORRAL_PTZ_GOTO_PRESET = 15,
    QUORRAL_PTZ_SET_PRESET = 16,    // text = preset name
    QUORRAL_PTZ_DELETE_PRESET = 17,
    QUORRAL_PTZ_STOP = 18,
};

enum : int32_t {
    QUORRAL_MAX_PRESETS = 256,       // preset numbers 1..256 per channel
    QUORRAL_MAX_CHANNELS = 256,
    QUORRAL_MAX_RECORD_FILES = 4096, // files in one record-query reply
    QUORRAL_MAX_TALK_FRAME = 4096,   // bytes in one QUORRAL_SendTalk frame
};

#pragma pack(push, 1)

// One media packet handed to a data callback; a null packet ends the stream (playback:
// the end of the file). `reserved` carries the packet's kind word (1 video, 2 audio,
// 3 notice). Audio-format notices (frameType 4) carry QuorralAudioFormat.
struct NetRawPacket {
    uint32_t reserved;
    uint32_t frameType;   // NetFrameType
    uint64_t time;        // capture (live) or recording (playback) time, ms since 1970
    uint64_t dts;         // ms on the device clock; equal to pts (no B-frames)
    uint64_t pts;
    uint64_t size;
    const uint8_t *data;
};

// Payload of a frameType 4 notice.
struct QuorralAudioFormat {
    int32_t channels;
    int32_t codec;        // the audio codec as a NetFrameType (5, 7, 11, 12, ...)
    int32_t sampleRate;   // Hz
    int32_t reserved;     // 0
};

// One recording file of a record-query reply.
struct RecordFile {
    char start[25];       // "yyyy-MM-dd HH:mm:ss"
    char end[25];
    char fileName[260];   // the device's name, handed back to playback and download
};

struct PresetInfo {
    int32_t number;       // 1..256
    char name[256];
};

// One channel of the device information. The four words are non-zero when the channel
// offers the feature.
struct ChannelInfo {
    char name[64];
    int32_t mainCodec;    // QuorralRawCodec of the main stream
    int32_t mainWidth;
    int32_t mainHeight;
    int32_t mainFps;
    int32_t subCodec;
    int32_t subWidth;
    int32_t subHeight;
    int32_t subFps;
    int32_t audioCodec;   // QuorralRawCodec, -1 without sound
    uint8_t reserved[412];
    uint16_t video;
    uint16_t audio;
    uint16_t talk;
    uint16_t ptz;
    uint8_t reserved2[12];
};

// QUORRAL_GetDeviceInfo's output.
struct QuorralDeviceInfo {
    char serial[64];
    char name[128];
    char model[64];
    char firmware[64];
    uint8_t reserved[576];
    int32_t channelCount;
    int32_t reserved2[4];
    int32_t streamDownload;   // 1: recordings must be downloaded in stream mode
    ChannelInfo channels[256];
};

// QUORRAL_GetKpi's output.
struct QuorralKpi {
    char model[128];
    char firmware[64];
    uint16_t channelCount;
    uint32_t loginMs;         // time the last (re)login took
    uint32_t reconnects;      // successful reconnects of this login
};

struct LoginParamsV2 {
    int32_t loginType;        // 1
    const char *playUrl;      // "zq://host:port/<sn>?..." as the platform gives it
    uint64_t playUrlLength;   // bytes
    int32_t connectTimeoutMs; // 0: 5000
    int32_t replyTimeoutMs;   // 0: 5000, or QUORRAL_REPLY_MS from the environment
    uint8_t reserved[16];
};

// The fixed-size login block of QUORRAL_Login.
struct LoginParams {
    char playUrl[512];        // NUL-terminated
    int32_t loginType;
    int32_t connectTimeoutMs;
    int32_t replyTimeoutMs;
    int32_t reserved;
};

typedef void (*QuorralStatusCallback)(int code, unsigned loginHandle, void *user);
typedef void (*QuorralReconnectedCallback)(unsigned loginHandle, void *user);

// Copied during the login call.
struct QuorralLoginCallbacks {
    QuorralStatusCallback status;
    QuorralReconnectedCallback reconnected;
};

typedef void (*QuorralDataCallback)(unsigned loginHandle, unsigned streamHandle,
                                    const NetRawPacket *packet, void *user);
typedef void (*QuorralDownloadDataCallback)(unsigned loginHandle, unsigned streamHandle,
                                            const uint8_t *data, uint64_t size, void *user);
typedef void (*QuorralPresetCallback)(void *user, unsigned loginHandle, int channel,
                                      const PresetInfo *presets, int count);
typedef void (*QuorralRecordCallback)(int code, unsigned loginHandle, int channel,
                                      const RecordFile *files, int count, void *user);

struct QuorralVideoRequest {
    int32_t channel;          // 1-based
    int32_t streamType;       // 1 main, 2 sub
    int32_t transport;        // 1
    int32_t reserved;         // 5
    int32_t extra;            // carried back in the result
};

struct QuorralVideoResult {
    int32_t reserved;
    int32_t codec;            // QuorralRawCodec
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t extra;
};

struct QuorralAudioRequest {
    int32_t channel;          // the audio argument: the channel number
    int32_t timeoutMs;        // 5000
};

struct QuorralAudioResult {
    int32_t reserved;
    int32_t codec;            // QuorralRawCodec
    int32_t sampleRate;
    int32_t channels;
};

struct QuorralTalkRequest {
    int32_t channel;
    int32_t codec;            // 2 Speex
    int32_t sampleRate;
    int32_t channels;
    int32_t reserved;
};

struct QuorralTalkResult {
    int32_t codec;
    int32_t sampleRate;
    int32_t channels;
    int32_t reserved[2];
};

struct QuorralPlaybackRequest {
    char fileName[256];
    int32_t channel;
    int32_t offsetSec;        // start this many seconds into the file
    char start[64];
    char end[64];
    int32_t speed;            // 1: real time; 0 with `fast` set
    int32_t fast;             // non-zero: as fast as the link allows (stream download)
    int32_t reserved;
    uint64_t resumePosition;  // pts to continue after, when resumeFlag is 1
    int32_t resumeFlag;
    int32_t timeoutMs;
};

struct QuorralPlaybackResult {
    int32_t videoCodec;       // QuorralRawCodec
    int32_t fps;
    int32_t width;
    int32_t height;
    int32_t audioCodec;       // QuorralRawCodec, -1 without sound
    int32_t audioChannels;
    int32_t sampleRate;
    int32_t reserved;
    uint64_t position;        // pts the stream continues after (the resume position)
    int32_t resumeFlag;       // echo of the request's flag when it was honoured
};

struct QuorralDownloadRequest {
    int32_t channel;
    char fileName[256];
    char start[25];
    char end[25];
    uint64_t byteOffset;      // resume: the first byte to send
    int32_t reserved;
};

struct QuorralDownloadResult {
    char fileName[256];
    uint64_t fileSize;        // whole file, bytes
    uint8_t reserved[32];
};

struct QuorralLocate3D {
    int32_t mode;
    float x;
    float y;
    float width;
    float height;
};

struct QuorralRecordQuery {
    int32_t channel;
    int32_t fileType;         // 7
    int32_t reserved;         // 1
    char start[25];
    char end[25];
    uint8_t reserved2[10];
    int32_t timeoutMs;
};

#pragma pack(pop)

static_assert(sizeof(NetRawPacket) == 48, "NetRawPacket layout");
static_assert(offsetof(NetRawPacket, frameType) == 4, "NetRawPacket layout");
static_assert(offsetof(NetRawPacket, time) == 8, "NetRawPacket layout");
static_assert(offsetof(NetRawPacket, dts) == 16, "NetRawPacket layout");
static_assert(offsetof(NetRawPacket, pts) == 24, "NetRawPacket layout");
static_assert(offsetof(NetRawPacket, size) == 32, "NetRawPacket layout");
static_assert(offsetof(NetRawPacket, data) == 40, "NetRawPacket layout");
static_assert(sizeof(QuorralAudioFormat) == 16, "QuorralAudioFormat layout");
static_assert(sizeof(RecordFile) == 310, "RecordFile layout");
static_assert(offsetof(RecordFile, end) == 25, "RecordFile layout");
static_assert(offsetof(RecordFile, fileName) == 50, "RecordFile layout");
static_assert(sizeof(PresetInfo) == 260, "PresetInfo layout");
static_assert(sizeof(ChannelInfo) == 532, "ChannelInfo layout");
static_assert(offsetof(ChannelInfo, video) == 512, "ChannelInfo layout");
static_assert(offsetof(ChannelInfo, audio) == 514, "ChannelInfo layout");
static_assert(offsetof(ChannelInfo, talk) == 516, "ChannelInfo layout");
static_assert(offsetof(ChannelInfo, ptz) == 518, "ChannelInfo layout");
static_assert(sizeof(QuorralDeviceInfo) == 137112, "QuorralDeviceInfo layout");
static_assert(offsetof(QuorralDeviceInfo, channelCount) == 896, "QuorralDeviceInfo layout");
static_assert(offsetof(QuorralDeviceInfo, streamDownload) == 916, "QuorralDeviceInfo layout");
static_assert(offsetof(QuorralDeviceInfo, channels) == 920, "QuorralDeviceInfo layout");
static_assert(sizeof(QuorralKpi) == 202, "QuorralKpi layout");
static_assert(offsetof(QuorralKpi, channelCount) == 192, "QuorralKpi layout");
static_assert(offsetof(QuorralKpi, loginMs) == 194, "QuorralKpi layout");
static_assert(offsetof(QuorralKpi, reconnects) == 198, "QuorralKpi layout");
static_assert(sizeof(LoginParamsV2) == 44, "LoginParamsV2 layout");
static_assert(offsetof(LoginParamsV2, playUrl) == 4, "LoginParamsV2 layout");
static_assert(offsetof(LoginParamsV2, playUrlLength) == 12, "LoginParamsV2 layout");
static_assert(offsetof(LoginParamsV2, connectTimeoutMs) == 20, "LoginParamsV2 layout");
static_assert(offsetof(LoginParamsV2, replyTimeoutMs) == 24, "LoginParamsV2 layout");
static_assert(sizeof(LoginParams) == 528, "LoginParams layout");
static_assert(sizeof(QuorralLoginCallbacks) == 16, "QuorralLoginCallbacks layout");
static_assert(sizeof(QuorralVideoRequest) == 20, "QuorralVideoRequest layout");
static_assert(sizeof(QuorralVideoResult) == 24, "QuorralVideoResult layout");
static_assert(sizeof(QuorralAudioRequest) == 8, "QuorralAudioRequest layout");
static_assert(sizeof(QuorralAudioResult) == 16, "QuorralAudioResult layout");
static_assert(sizeof(QuorralTalkRequest) == 20, "QuorralTalkRequest layout");
static_assert(sizeof(QuorralTalkResult) == 20, "QuorralTalkResult layout");
static_assert(sizeof(QuorralPlaybackRequest) == 420, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, channel) == 256, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, offsetSec) == 260, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, start) == 264, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, end) == 328, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, speed) == 392, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, fast) == 396, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, resumePosition) == 404, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, resumeFlag) == 412, "QuorralPlaybackRequest layout");
static_assert(offsetof(QuorralPlaybackRequest, timeoutMs) == 416, "QuorralPlaybackRequest layout");
static_assert(sizeof(QuorralPlaybackResult) == 44, "QuorralPlaybackResult layout");
static_assert(offsetof(QuorralPlaybackResult, position) == 32, "QuorralPlaybackResult layout");
static_assert(offsetof(QuorralPlaybackResult, resumeFlag) == 40, "QuorralPlaybackResult layout");
static_assert(sizeof(QuorralDownloadRequest) == 322, "QuorralDownloadRequest layout");
static_assert(offsetof(QuorralDownloadRequest, fileName) == 4, "QuorralDownloadRequest layout");
static_assert(offsetof(QuorralDownloadRequest, start) == 260, "QuorralDownloadRequest layout");
static_assert(offsetof(QuorralDownloadRequest, end) == 285, "QuorralDownloadRequest layout");
static_assert(offsetof(QuorralDownloadRequest, byteOffset) == 310, "QuorralDownloadRequest layout");
static_assert(sizeof(QuorralDownloadResult) == 296, "QuorralDownloadResult layout");
static_assert(offsetof(QuorralDownloadResult, fileSize) == 256, "QuorralDownloadResult layout");
static_assert(sizeof(QuorralLocate3D) == 20, "QuorralLocate3D layout");
static_assert(sizeof(QuorralRecordQuery) == 76, "QuorralRecordQuery layout");
static_assert(offsetof(QuorralRecordQuery, start) == 12, "QuorralRecordQuery layout");
static_assert(offsetof(QuorralRecordQuery, end) == 37, "QuorralRecordQuery layout");
static_assert(offsetof(QuorralRecordQuery, timeoutMs) == 72, "QuorralRecordQuery layout");

extern "C" {

// Starts the library (idempotent). 0.
QUORRAL_API int QUORRAL_Init(void);
// Logs out every login (joining their threads; the logins end together) and stops the
// library. Like QUORRAL_Logout it does not wait for a device; it does wait for a name
// lookup the system resolver is still running. 0; 1 when not started.
QUORRAL_API int QUORRAL_UnInit(void);

// Connects to the device named by the play URL and logs in. 0 with *loginHandle set;
// 7 bad arguments; 100 unreachable; 6 no answer; 13 URL expired, 14 URL invalid, 15 bad
// access key, 16 refused. The callbacks are copied; `user` is handed back to them.
QUORRAL_API int QUORRAL_LoginV2(const LoginParamsV2 *params, unsigned *loginHandle,
                                const QuorralLoginCallbacks *callbacks, void *user);
QUORRAL_API int QUORRAL_Login(const LoginParams *params, unsigned *loginHandle,
                              const QuorralLoginCallbacks *callbacks, void *user);
// Closes every stream of the login, then the link; after it returns no callback of the
// login or its streams runs (except the caller's own). It does not wait for the device:
// a reconnect try in progress (name lookup, connect, login) is cut short, so it returns
// within milliseconds plus a callback of the login already running. 10 for an unknown
// handle.
QUORRAL_API int QUORRAL_Logout(unsigned loginHandle);
QUORRAL_API int QUORRAL_GetKpi(unsigned loginHandle, QuorralKpi *out);

// Live video of one channel and stream type. Packets: Annex B, one access unit each,
// parameter sets before every key frame, dts = pts on the device clock.
QUORRAL_API int QUORRAL_OpenVideo(unsigned loginHandle, const QuorralVideoRequest *request,
                                  QuorralVideoResult *result, unsigned *streamHandle,
                                  QuorralDataCallback data, void *user);
QUORRAL_API int QUORRAL_CloseVideo(unsigned streamHandle);
// The next frame of the stream is a key frame. Does not wait.
QUORRAL_API int QUORRAL_ForceKeyFrame(unsigned streamHandle, int channel, int streamType);

// Live sound of a channel: a frameType 4 notice first, then blocks of 20-40 ms (an AAC
// frame per packet) stamped on the video clock.
QUORRAL_API int QUORRAL_OpenAudio(unsigned loginHandle, const QuorralAudioRequest *request,
                                  QuorralAudioResult *result, unsigned *streamHandle,
                                  QuorralDataCallback data, void *user);
QUORRAL_API int QUORRAL_CloseAudio(unsigned streamHandle);

// Talk to a channel: frames as the caller builds them (16-byte header, Speex payload).
QUORRAL_API int QUORRAL_OpenTalk(unsigned loginHandle, const QuorralTalkRequest *request,
                                 QuorralTalkResult *result, unsigned *talkHandle);
// Queues one frame for sending; does not wait. 7 for an empty or oversized frame.
QUORRAL_API int QUORRAL_SendTalk(unsigned talkHandle, const uint8_t *frame, int length);
QUORRAL_API int QUORRAL_CloseTalk(unsigned talkHandle);

// Playback of a recording file from an offset (or after a resume position) at speed x
// real time, or as fast as the link allows; one null packet at the end of the file.
QUORRAL_API int QUORRAL_OpenPlayback(unsigned loginHandle, const QuorralPlaybackRequest *request,
                                     QuorralPlaybackResult *result, unsigned *streamHandle,
                                     QuorralDataCallback data, void *user);
QUORRAL_API int QUORRAL_ClosePlayback(unsigned streamHandle);
// Stops (true) or continues (false) the sending of a playback stream. Does not wait.
QUORRAL_API int QUORRAL_Pause(unsigned streamHandle, bool pause);
// Changes the pace of a playback stream (0.0625 to 16). Does not wait.
QUORRAL_API int QUORRAL_Speed(unsigned streamHandle, int channel, float speed);

// The bytes of a recording file (an ".hmv" work file) from byteOffset on, in order,
// through the data callback; result->fileSize is the whole file's size.
QUORRAL_API int QUORRAL_OpenDownload(unsigned loginHandle, const QuorralDownloadRequest *request,
                                     QuorralDownloadResult *result, unsigned *streamHandle,
                                     QuorralDownloadDataCallback data, void *user);
QUORRAL_API int QUORRAL_CloseDownload(unsigned streamHandle);

// A PTZ command (QuorralPtzCommand or a device parameter command with `text`). With
// timeoutMs 0 the command is sent without waiting for the device.
QUORRAL_API int QUORRAL_PtzCtrl(unsigned loginHandle, int command, int channel, int value,
                                const char *text, int timeoutMs);
QUORRAL_API int QUORRAL_Locate3D(unsigned loginHandle, const QuorralLocate3D *area, int channel,
                                 int mode);
// Asks for the channel's presets; the answer arrives once through `callback` on a Quorral
// thread (count 0 on failure). 0 when the request was sent.
QUORRAL_API int QUORRAL_GetPtzPreset(unsigned loginHandle, int channel, int timeoutMs,
                                     QuorralPresetCallback callback, void *user);
// Asks for the recording files overlapping the window; exactly one reply per accepted
// request (0 returned), also for an empty window or an error (code non-zero).
QUORRAL_API int QUORRAL_QueryRecord(unsigned loginHandle, const QuorralRecordQuery *request,
                                    int reserved, QuorralRecordCallback callback, void *user);
// Fills the whole device-information block. Blocking, at most timeoutMs (0: 5000).
QUORRAL_API int QUORRAL_GetDeviceInfo(unsigned loginHandle, QuorralDeviceInfo *out, int timeoutMs);

}  // extern "C"
