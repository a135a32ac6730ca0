// Factories behind the create exports: pick the concrete codec class for the parameters,
// store it in `object` and run its init. Called under the wrapper's mutex.
#pragma once

#include <memory>

#include "tarvel/AVCodecInterface.h"

namespace codec {

// PCM (7) and Speex (9) have their own decoders; every other type goes through FFmpeg.
int makeAudioDecoder(const AudioCodecParams &params, std::shared_ptr<AVCodecInterface> &object);
// Only Speex (9) can be encoded; other types create nothing and return 8.
int makeAudioEncoder(const AudioCodecParams &params, std::shared_ptr<AVCodecInterface> &object);
// hwDecodeType 2, 4 and 7 give a hardware decoder, anything else a software one.
int makeVideoDecoder(const VideoCodecParams &params, int hwDecodeType, std::shared_ptr<AVCodecInterface> &object);

// FFmpeg AVHWDeviceType number for a caller's hardware decoding type, or -1 for software.
// 2 is CUDA; 4 and 7 name the Windows acceleration devices and map to VAAPI here.
int hwDeviceTypeOf(int hwDecodeType);

} // namespace codec
