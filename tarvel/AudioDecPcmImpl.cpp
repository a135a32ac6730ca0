/*
 * Widens each 8-bit PCM sample into a 16-bit one by putting the byte in the high half of a
 * little-endian sample, in a buffer reused across calls.
 */
#include "tarvel/AudioDecPcmImpl.h"

namespace codec {

int AudioDecPcmImpl::init(const CodecInitParams &params)
{
    params_ = params.audio;
    return params_.codecType == SDK_CODEC_PCM ? SDK_OK : SDK_ERR_INVALID_PARAM;
}

int AudioDecPcmImpl::decode(const AVRawPacket &in, AVRealFrame &out)
{
    if (!hasPayload(in)) {
        return SDK_ERR_INVALID_PARAM;
    }
    // Each input byte becomes one 2-byte sample: 160 input bytes give 320 output bytes.
    const size_t bytes = static_cast<size_t>(in.size) * 2;
    const bool grows = bytes > buffer_.capacity();
    uint8_t *dst = buffer_.reserve(bytes, grows);
    if (!dst) {
        return SDK_ERR_ALLOC_FAILED;
    }
    for (size_t i = 0; i < in.size; ++i) {
        dst[2 * i] = 0;              // low byte
        // A byte 0xFD (-3) is written as 0x00 then 0xFD, which reads little-endian as 0xFD00, or
        // -768.
        dst[2 * i + 1] = in.data[i]; // high byte
    }
    out.kind = 1;
    out.sampleRate = params_.sampleRate;
    out.channels = params_.channels;
    out.pts = in.pts;
    out.dts = in.dts;
    out.size = bytes;
    // out.data points into buffer_ and stays valid until the next decode or release.
    out.data = dst;
    return SDK_OK;
}

int AudioDecPcmImpl::release()
{
    buffer_.reset();
    return SDK_OK;
}

} // namespace codec
