/*
 * Forwards each MP4 handle call to the recorder under one mutex, so the recorder's caller side
 * runs on one thread at a time. Every call answers an error once the recorder is gone, whether its
 * allocation failed or release already ran.
 */
#include "tarvel/mp4/Mp4Encoder.h"

#include <new>

#include "tarvel/mp4/Mp4EncImpl.h"

namespace codec {

// nothrow: a failed allocation leaves impl_ null instead of throwing, and create then reports
// SDK_ERR_ALLOC_FAILED.
Mp4Encoder::Mp4Encoder() : impl_(std::shared_ptr<Mp4EncImpl>(new (std::nothrow) Mp4EncImpl())) {}

int Mp4Encoder::create(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_ ? impl_->open(path) : SDK_ERR_ALLOC_FAILED;
}

int Mp4Encoder::initVideo(const VideoCodecParams &params)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_) {
        return SDK_ERR_NOT_ALLOWED;
    }
    CodecInitParams init{};
    init.isVideo = 1;
    init.video = params;
    return impl_->init(init);
}

int Mp4Encoder::initAudio(const AudioCodecParams &params)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_) {
        return SDK_ERR_NOT_ALLOWED;
    }
    CodecInitParams init{};
    init.isAudio = 1;
    init.audio = params;
    return impl_->init(init);
}

int Mp4Encoder::resetAudio(const AudioCodecParams &params)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_) {
        return SDK_ERR_NOT_ALLOWED;
    }
    impl_->resetAudioParams(params);
    return SDK_OK;
}

int Mp4Encoder::setSpeed(int speed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_) {
        return SDK_ERR_NOT_ALLOWED;
    }
    impl_->setSpeed(speed);
    return SDK_OK;
}

int Mp4Encoder::encode(const AVRawPacket &packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_) {
        return SDK_ERR_NOT_ALLOWED;
    }
    AVRawPacket unused{};
    return impl_->encode(packet, unused);
}

int Mp4Encoder::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int ret = SDK_OK;
    if (impl_) {
        // release() drains the queue and joins the threads first; only after that may finishFile
        // write the trailer, and its status is what the handle reports.
        impl_->release();
        ret = impl_->finishFile();
        // With impl_ dropped, a second release answers SDK_OK and every other call
        // SDK_ERR_NOT_ALLOWED.
        impl_.reset();
    }
    return ret;
}

} // namespace codec
