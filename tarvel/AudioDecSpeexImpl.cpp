/*
 * Decodes Speex packets into fixed 20 ms blocks of 16-bit PCM, choosing narrow-band or wide-band
 * mode from the creation rate. init sets up the decoder state and the bit reader, with high-pass
 * filtering and perceptual enhancement turned on. Each decode loads one packet into bits_ and
 * writes one frame into buffer_. release tears both down. The destructor calls release again; that
 * second call finds no state and returns an error code that nothing reads.
 */
#include "tarvel/AudioDecSpeexImpl.h"

#include <cstring>

namespace codec {

int AudioDecSpeexImpl::init(const CodecInitParams &params)
{
    params_ = params.audio;
    if (params_.codecType != SDK_CODEC_SPEEX) {
        return SDK_ERR_INVALID_PARAM;
    }
    const SpeexMode *mode = nullptr;
    if (params_.sampleRate == 8000) {
        mode = speex_lib_get_mode(SPEEX_MODEID_NB);
    } else if (params_.sampleRate == 16000) {
        mode = speex_lib_get_mode(SPEEX_MODEID_WB);
    } else {
        return SDK_ERR_CODEC_OPEN;
    }
    state_ = speex_decoder_init(mode);
    if (!state_) {
        return SDK_ERR_CODEC_OPEN;
    }
    speex_bits_init(&bits_);
    bitsReady_ = true;
    int on = 1;
    speex_decoder_ctl(state_, SPEEX_SET_HIGHPASS, &on);
    speex_decoder_ctl(state_, SPEEX_SET_ENH, &on);
    return SDK_OK;
}

int AudioDecSpeexImpl::decode(const AVRawPacket &in, AVRealFrame &out)
{
    if (!hasPayload(in)) {
        return SDK_ERR_INVALID_PARAM;
    }
    if (!state_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    // Bytes for 20 ms of mono 16-bit samples: 8000 Hz gives 160 samples, or 320 bytes, and 16000
    // Hz gives 640 bytes.
    const size_t bytes = static_cast<size_t>(params_.sampleRate) * 20 / 1000 * 2;
    uint8_t *dst = buffer_.reserve(bytes);
    if (!dst) {
        return SDK_ERR_DECODE;
    }
    std::memset(dst, 0, bytes);
    // Reading a packet replaces whatever bits_ held, so packets are decoded one at a time and
    // never joined.
    speex_bits_read_from(&bits_, reinterpret_cast<char *>(in.data), static_cast<int>(in.size));
    speex_decode_int(state_, &bits_, reinterpret_cast<spx_int16_t *>(dst));
    out.kind = 1;
    out.sampleRate = params_.sampleRate;
    out.channels = params_.channels;
    out.pts = in.pts;
    out.dts = in.dts;
    out.size = bytes;
    out.data = dst;
    return SDK_OK;
}

int AudioDecSpeexImpl::release()
{
    if (!state_) {
        return SDK_ERR_CODEC;
    }
    speex_decoder_destroy(state_);
    state_ = nullptr;
    if (bitsReady_) {
        speex_bits_destroy(&bits_);
        bitsReady_ = false;
    }
    buffer_.reset();
    return SDK_OK;
}

} // namespace codec
