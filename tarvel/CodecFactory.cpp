/*
 * Maps the SDK's codec numbers to FFmpeg codec ids and builds the codec objects for the wrappers.
 * Each factory picks a class from the parameters, allocates it without throwing and stores it in
 * the caller's pointer. It then runs the object's init with a CodecInitParams filled for audio or
 * video, and returns init's code. The object is stored before init runs, so it stays in the
 * caller's pointer even when init fails.
 */
#include "tarvel/CodecFactory.h"

#include "tarvel/AudioDecFFmpegImpl.h"
#include "tarvel/AudioDecPcmImpl.h"
#include "tarvel/AudioDecSpeexImpl.h"
#include "tarvel/AudioEncSpeexImpl.h"
#include "tarvel/VideoDecFFmpegHWImpl.h"
#include "tarvel/VideoDecFFmpegImpl.h"

#include <new>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace codec {

AVCodecID codecIdOf(int sdkCodecType)
{
    switch (sdkCodecType) {
    case SDK_CODEC_H264: return AV_CODEC_ID_H264;
    case SDK_CODEC_H265: return AV_CODEC_ID_HEVC;
    case SDK_CODEC_PNG: return AV_CODEC_ID_PNG;
    case SDK_CODEC_JPEG: return AV_CODEC_ID_MJPEG;
    case SDK_CODEC_BMP: return AV_CODEC_ID_BMP;
    case SDK_CODEC_PCM: return AV_CODEC_ID_PCM_S16LE;
    case SDK_CODEC_AMR_NB: return AV_CODEC_ID_AMR_NB;
    case SDK_CODEC_SPEEX: return AV_CODEC_ID_SPEEX;
    case SDK_CODEC_ADPCM_IMA_QT: return AV_CODEC_ID_ADPCM_IMA_QT;
    case SDK_CODEC_AAC: return AV_CODEC_ID_AAC;
    case SDK_CODEC_G711A: return AV_CODEC_ID_PCM_ALAW;
    case SDK_CODEC_G711U: return AV_CODEC_ID_PCM_MULAW;
    default: return AV_CODEC_ID_NONE;
    }
}

namespace {

// Zero-initialises the whole packed struct, so the video half and isVideo stay 0.
CodecInitParams audioInit(const AudioCodecParams &p)
{
    CodecInitParams init{};
    init.isAudio = 1;
    init.audio = p;
    return init;
}

template <typename T, typename... Args>
std::shared_ptr<AVCodecInterface> makeObject(Args &&...args)
{
    // A failed allocation gives a shared pointer holding null, which every caller tests before
    // init.
    return std::shared_ptr<AVCodecInterface>(new (std::nothrow) T(std::forward<Args>(args)...));
}

} // namespace

int hwDeviceTypeOf(int hwDecodeType)
{
    switch (hwDecodeType) {
    // Returns the enum as an int so that -1 can mean software decoding.
    case 2: return AV_HWDEVICE_TYPE_CUDA;
    case 4:
    case 7: return AV_HWDEVICE_TYPE_VAAPI;
    default: return -1;
    }
}

int makeAudioDecoder(const AudioCodecParams &params, std::shared_ptr<AVCodecInterface> &object)
{
    if (params.codecType == SDK_CODEC_PCM) {
        object = makeObject<AudioDecPcmImpl>();
    } else if (params.codecType == SDK_CODEC_SPEEX) {
        object = makeObject<AudioDecSpeexImpl>();
    } else {
        object = makeObject<AudioDecFFmpegImpl>();
    }
    if (!object) {
        return SDK_ERR_ALLOC_FAILED;
    }
    return object->init(audioInit(params));
}

int makeAudioEncoder(const AudioCodecParams &params, std::shared_ptr<AVCodecInterface> &object)
{
    // Nothing is stored in object for other types, so the caller's pointer keeps whatever it held.
    if (params.codecType != SDK_CODEC_SPEEX) {
        return SDK_ERR_UNSUPPORTED;
    }
    object = makeObject<AudioEncSpeexImpl>();
    if (!object) {
        return SDK_ERR_ALLOC_FAILED;
    }
    return object->init(audioInit(params));
}

int makeVideoDecoder(const VideoCodecParams &params, int hwDecodeType, std::shared_ptr<AVCodecInterface> &object)
{
    const int device = hwDeviceTypeOf(hwDecodeType);
    if (device >= 0) {
        // The device type goes to the hardware decoder's constructor; init then gets only the
        // stream parameters.
        object = makeObject<VideoDecFFmpegHWImpl>(device);
    } else {
        object = makeObject<VideoDecFFmpegImpl>();
    }
    if (!object) {
        return SDK_ERR_ALLOC_FAILED;
    }
    CodecInitParams init{};
    init.isVideo = 1;
    init.video = params;
    return object->init(init);
}

} // namespace codec
