/*
 * Passes one audio handle's create, decode, encode and release calls to the codec object the
 * factory built, each under mutex_. Decoded blocks then go through applyAudioEffect. The effect
 * selection is held in three atomics, which setProcessing writes without taking the lock. Until
 * create has stored an object, and again after release, decode and encode answer
 * SDK_ERR_NOT_ALLOWED.
 */
#include "tarvel/AudioCodec.h"

#include "tarvel/AudioEffect.h"
#include "tarvel/CodecFactory.h"

namespace codec {

// The factory stores its object in codec_ before running init, so a failed init still leaves that
// object in place and later calls go to it.
int AudioCodec::create(const AudioCodecParams &params, bool isDecoder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return isDecoder ? makeAudioDecoder(params, codec_) : makeAudioEncoder(params, codec_);
}

int AudioCodec::decode(const AVRawPacket &in, AVRealFrame &out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!codec_) {
        return SDK_ERR_NOT_ALLOWED;
    }
    const int ret = codec_->decode(in, out);
    if (ret != SDK_OK) {
        return ret;
    }
    // A rate of 0 is the off switch: the effect is skipped and the decoded block is returned as it
    // came.
    const int rate = effectRate_.load(std::memory_order_relaxed);
    if (rate != 0 && out.data) {
        // out.size counts bytes, so halving it gives the number of 16-bit samples across all
        // channels. The effect's return code is not checked, so a failed allocation there still
        // leaves decode answering SDK_OK with the block unchanged.
        applyAudioEffect(reinterpret_cast<int16_t *>(out.data), out.size / 2, effectType_.load(std::memory_order_relaxed),
                         effectKind_.load(std::memory_order_relaxed), rate);
    }
    return SDK_OK;
}

int AudioCodec::encode(const AVRawPacket &in, AVRawPacket &out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return codec_ ? codec_->encode(in, out) : SDK_ERR_NOT_ALLOWED;
}

void AudioCodec::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (codec_) {
        codec_->release();
        // Resetting the pointer after the object's own release sends later decode and encode calls
        // down the not-allowed path.
        codec_.reset();
    }
}

// Each value is stored separately and is read by the next decode.
void AudioCodec::setProcessing(int type, int kind, int sampleRate)
{
    effectType_.store(type, std::memory_order_relaxed);
    effectKind_.store(kind, std::memory_order_relaxed);
    effectRate_.store(sampleRate, std::memory_order_relaxed);
}

} // namespace codec
