// codec::AVCodecInterface: the object behind an audio or video handle.
//
// Objects are used only under their wrapper's mutex (AudioCodec / VideoCodec), so the
// classes themselves hold no locks. release() frees the codec's resources; the wrapper
// calls it before dropping the object.
#pragma once

#include <cstdint>

#include "include/TarvelDefine.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace codec {

#pragma pack(push, 1)
// Argument of init(); a factory sets exactly one of the two flags.
struct CodecInitParams {
    int32_t isVideo;
    VideoCodecParams video;
    int32_t isAudio;
    AudioCodecParams audio;
};
#pragma pack(pop)
static_assert(sizeof(CodecInitParams) == 44, "CodecInitParams layout");

class AVCodecInterface {
public:
    virtual ~AVCodecInterface() = default;
    virtual int init(const CodecInitParams &params) = 0;
    virtual int release() = 0;
    virtual int decode(const AVRawPacket &in, AVRealFrame &out) { return SDK_ERR_UNSUPPORTED; }
    virtual int encode(const AVRawPacket &in, AVRawPacket &out) { return SDK_ERR_UNSUPPORTED; }
    virtual int flush() { return SDK_ERR_UNSUPPORTED; }
};

// FFmpeg codec id for an SdkCodecType; AV_CODEC_ID_NONE for unknown values.
AVCodecID codecIdOf(int sdkCodecType);

// True when a packet carries bytes. FFmpeg reads an empty packet as end of stream, after
// which every decode fails, so no decoder passes one on.
inline bool hasPayload(const AVRawPacket &in)
{
    return in.data != nullptr && in.size > 0 && in.size <= INT32_MAX;
}

inline int32_t keyFlagOf(int32_t frameType)
{
    return (frameType == NET_FRAME_H264_I || frameType == NET_FRAME_H265_I) ? 1 : 0;
}

} // namespace codec
