/*
 * Encodes 20 ms blocks of 16-bit PCM into Speex packets, with settings chosen by rate. Narrow-band
 * at 8000 Hz uses variable bit rate, VAD and DTX; wide-band at 16000 Hz uses fixed quality 0. init
 * also sets up a SpeexDSP pre-processor sized to one frame. Whether encode runs it on the input is
 * read back from the pre-processor's VAD setting, which is turned on only at 16000 Hz. release
 * frees whatever init managed to create, so it also cleans up after a failed init.
 */
#include "tarvel/AudioEncSpeexImpl.h"

#include <cstring>

namespace codec {

int AudioEncSpeexImpl::init(const CodecInitParams &params)
{
    params_ = params.audio;
    if (params_.codecType != SDK_CODEC_SPEEX) {
        return SDK_ERR_INVALID_PARAM;
    }
    int frameSize = 0;
    if (params_.sampleRate == 8000) {
        state_ = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (!state_) {
            return SDK_ERR_CODEC_OPEN;
        }
        int vbr = 1, complexity = 3, quality = 3, vad = 1, dtx = 1, highpass = 1;
        float vbrQuality = 8.0f;
        speex_encoder_ctl(state_, SPEEX_SET_VBR, &vbr);
        speex_encoder_ctl(state_, SPEEX_SET_VBR_QUALITY, &vbrQuality);
        speex_encoder_ctl(state_, SPEEX_SET_COMPLEXITY, &complexity);
        speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &quality);
        speex_encoder_ctl(state_, SPEEX_SET_VAD, &vad);
        speex_encoder_ctl(state_, SPEEX_SET_DTX, &dtx);
        speex_encoder_ctl(state_, SPEEX_SET_HIGHPASS, &highpass);
        // 160 samples is one narrow-band frame, the size the pre-processor works on; the 320 below
        // is the wide-band frame.
        frameSize = 160;
    } else if (params_.sampleRate == 16000) {
        state_ = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
        if (!state_) {
            return SDK_ERR_CODEC_OPEN;
        }
        int vbr = 0, quality = 0;
        float vbrQuality = 8.0f;
        speex_encoder_ctl(state_, SPEEX_SET_VBR, &vbr);
        speex_encoder_ctl(state_, SPEEX_SET_VBR_QUALITY, &vbrQuality);
        speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &quality);
        frameSize = 320;
    } else {
        return SDK_OK;  // created without state: every encode answers 209
    }
    speex_bits_init(&bits_);
    bitsReady_ = true;

    preprocess_ = speex_preprocess_state_init(frameSize, params_.sampleRate);
    // A failure here leaves state_ and bits_ set up; release frees them.
    if (!preprocess_) {
        return SDK_ERR_CODEC_OPEN;
    }
    const bool wide = params_.sampleRate == 16000;
    int denoise = 1, noiseSuppress = -25, agc = wide ? 1 : 0, vad = wide ? 1 : 0;
    int probStart = 80, probContinue = 65;
    float agcLevel = wide ? 24000.0f : 8.0f;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseSuppress);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &agc);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_VAD, &vad);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_PROB_START, &probStart);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_PROB_CONTINUE, &probContinue);
    int vadOn = 0;
    // The VAD value read back sets preprocessInput_, so the pre-processor runs only where VAD was
    // turned on.
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_GET_VAD, &vadOn);
    preprocessInput_ = vadOn != 0;
    return SDK_OK;
}

int AudioEncSpeexImpl::encode(const AVRawPacket &in, AVRawPacket &out)
{
    if (params_.codecType != SDK_CODEC_SPEEX) {
        return SDK_ERR_INVALID_PARAM;
    }
    // One packet never exceeds one PCM frame's size; demand that much room up front.
    const size_t frame = frameBytes(params_.sampleRate);
    // This check comes before all others. A caller passing out.size 500 at 16000 Hz gets out.size
    // set to 640 and SDK_ERR_VALUE_TOO_SMALL, and can retry with that much room.
    if (out.size < frame) {
        out.size = frame;
        return SDK_ERR_VALUE_TOO_SMALL;
    }
    if (!state_ || (params_.sampleRate != 8000 && params_.sampleRate != 16000)) {
        return SDK_ERR_ENCODE;
    }
    // The input must hold at least one full frame; only the first frame's samples are read, and
    // any extra bytes are ignored.
    if (!in.data || in.size < frame || !out.data) {
        return SDK_ERR_INVALID_PARAM;
    }
    auto *pcm = reinterpret_cast<spx_int16_t *>(in.data);
    if (preprocessInput_ && preprocess_) {
        // The pre-processor rewrites the caller's samples in place.
        speex_preprocess_run(preprocess_, pcm);
    }
    // Resetting the bit packer before each frame keeps every packet self-contained.
    speex_bits_reset(&bits_);
    speex_encode_int(state_, pcm, &bits_);
    // Writes at most one frame's bytes, the room checked above.
    const int written = speex_bits_write(&bits_, reinterpret_cast<char *>(out.data), static_cast<int>(frame));
    out.size = written > 0 ? static_cast<uint64_t>(written) : 0;
    out.dts = in.dts;
    out.pts = in.pts;
    out.frameType = in.frameType;
    return SDK_OK;
}

int AudioEncSpeexImpl::release()
{
    if (state_) {
        speex_encoder_destroy(state_);
        state_ = nullptr;
    }
    if (bitsReady_) {
        speex_bits_destroy(&bits_);
        bitsReady_ = false;
    }
    if (preprocess_) {
        speex_preprocess_state_destroy(preprocess_);
        preprocess_ = nullptr;
    }
    return SDK_OK;
}

} // namespace codec
