// Records, codec and frame-type numbers shared with the codec library.
//
// Every record is byte-packed, little-endian, in the field order below: the media library
// and the program build and read them field by field, so the layout is binary interface.
// The static_asserts pin sizes and offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/SdkErrorCode.h"

#if defined(_WIN32)
#  if defined(TARVEL_BUILDING)
#    define TARVEL_API __declspec(dllexport)
#  else
#    define TARVEL_API __declspec(dllimport)
#  endif
#else
#  define TARVEL_API __attribute__((visibility("default")))
#endif

// Codec numbers carried in AudioCodecParams/VideoCodecParams::codecType and used by the
// image encoder. Any other value selects no codec.
enum SdkCodecType : int32_t {
    SDK_CODEC_H264 = 2,
    SDK_CODEC_H265 = 3,
    SDK_CODEC_PNG = 4,
    SDK_CODEC_JPEG = 5,
    SDK_CODEC_BMP = 6,
    SDK_CODEC_PCM = 7,          // 8-bit input widened to signed 16-bit little-endian
    SDK_CODEC_AMR_NB = 8,
    SDK_CODEC_SPEEX = 9,
    SDK_CODEC_ADPCM_IMA_QT = 10,
    SDK_CODEC_AAC = 11,
    SDK_CODEC_G711A = 12,
    SDK_CODEC_G711U = 13,
};

// Frame types of AVRawPacket::frameType, as the device SDK delivers them.
enum NetFrameType : int32_t {
    NET_FRAME_H264_P = 0,
    NET_FRAME_H264_I = 1,
    NET_FRAME_AUDIO_FORMAT = 4,  // notice, not media
    NET_FRAME_PCM = 5,
    NET_FRAME_SPEEX = 6,
    NET_FRAME_AAC = 7,
    NET_FRAME_AMR = 8,
    NET_FRAME_ADPCM = 10,
    NET_FRAME_G711A = 11,
    NET_FRAME_G711U = 12,
    NET_FRAME_H265_P = 32,
    NET_FRAME_H265_I = 33,
    NET_FRAME_H265_B = 34,
};

#pragma pack(push, 1)

// One encoded packet. Times are milliseconds. `data` is owned by the caller. For an
// encoder's output record `size` is the capacity on entry and the length written on return.
struct AVRawPacket {
    int32_t frameType;   // NetFrameType
    uint64_t dts;
    uint64_t pts;
    uint64_t size;
    uint8_t *data;
};

// One decoded picture (kind 0: planar I420, or NV12 when `nv12` is 1) or block of
// interleaved signed 16-bit PCM (kind non-zero). `data` belongs to the codec object and
// stays valid until that object's next call or its release.
struct AVRealFrame {
    int32_t kind;
    int32_t width;
    int32_t height;
    int32_t sampleRate;
    int32_t channels;
    int32_t keyFrame;    // 1 when the packet's frameType was 1 or 33
    int32_t nv12;
    uint64_t pts;
    uint64_t dts;
    uint64_t size;
    uint8_t *data;
};

struct AudioCodecParams {
    int32_t codecType;   // SdkCodecType
    int32_t sampleRate;  // Hz
    int32_t channels;
};

struct VideoCodecParams {
    int32_t codecType;   // SdkCodecType
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t extra;       // device stream value; carried, not interpreted
    int32_t keepNv12;    // non-zero: a hardware decoder hands NV12 pictures on unconverted
};

// A caller-owned output buffer: `capacity` is the bytes available on entry and the bytes
// written on return.
struct BmpBuffer {
    uint8_t *buf;
    uint64_t capacity;
};

#pragma pack(pop)

static_assert(sizeof(void *) == 8, "the records assume 64-bit pointers");
static_assert(sizeof(AVRawPacket) == 36, "AVRawPacket layout");
static_assert(offsetof(AVRawPacket, frameType) == 0, "AVRawPacket layout");
static_assert(offsetof(AVRawPacket, dts) == 4, "AVRawPacket layout");
static_assert(offsetof(AVRawPacket, pts) == 12, "AVRawPacket layout");
static_assert(offsetof(AVRawPacket, size) == 20, "AVRawPacket layout");
static_assert(offsetof(AVRawPacket, data) == 28, "AVRawPacket layout");

static_assert(sizeof(AVRealFrame) == 60, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, kind) == 0, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, width) == 4, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, height) == 8, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, sampleRate) == 12, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, channels) == 16, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, keyFrame) == 20, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, nv12) == 24, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, pts) == 28, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, dts) == 36, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, size) == 44, "AVRealFrame layout");
static_assert(offsetof(AVRealFrame, data) == 52, "AVRealFrame layout");

static_assert(sizeof(AudioCodecParams) == 12, "AudioCodecParams layout");
static_assert(offsetof(AudioCodecParams, sampleRate) == 4, "AudioCodecParams layout");
static_assert(offsetof(AudioCodecParams, channels) == 8, "AudioCodecParams layout");

static_assert(sizeof(VideoCodecParams) == 24, "VideoCodecParams layout");
static_assert(offsetof(VideoCodecParams, width) == 4, "VideoCodecParams layout");
static_assert(offsetof(VideoCodecParams, height) == 8, "VideoCodecParams layout");
static_assert(offsetof(VideoCodecParams, fps) == 12, "VideoCodecParams layout");
static_assert(offsetof(VideoCodecParams, extra) == 16, "VideoCodecParams layout");
static_assert(offsetof(VideoCodecParams, keepNv12) == 20, "VideoCodecParams layout");

static_assert(sizeof(BmpBuffer) == 16, "BmpBuffer layout");
static_assert(offsetof(BmpBuffer, capacity) == 8, "BmpBuffer layout");
