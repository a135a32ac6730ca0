/*
 * Forwards each handle operation to the decoder built by makeVideoDecoder, holding one mutex so
 * calls on a handle never overlap; with no decoder, decode and flush answer SDK_ERR_NOT_ALLOWED.
 */
#include "tarvel/VideoCodec.h"

#include "tarvel/CodecFactory.h"

namespace codec {

int VideoCodec::create(const VideoCodecParams &params, int hwDecodeType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return makeVideoDecoder(params, hwDecodeType, codec_);
}

int VideoCodec::decode(const AVRawPacket &in, AVRealFrame &out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return codec_ ? codec_->decode(in, out) : SDK_ERR_NOT_ALLOWED;
}

int VideoCodec::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return codec_ ? codec_->flush() : SDK_ERR_NOT_ALLOWED;
}

void VideoCodec::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second release finds codec_ null and does nothing.
    if (codec_) {
        codec_->release();
        codec_.reset();
    }
}

} // namespace codec
