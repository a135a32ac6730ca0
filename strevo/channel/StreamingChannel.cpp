/*
 * Opens one device live stream, waits for its first key frame, turns it into a JPEG or PNG image
 * and reports once through the result function. The opening thread calls open, then arm, then
 * startTimer. After that the key-frame path (inputVideo, then convert) and finish race through
 * claim. Only the caller whose compare-and-swap turns waiting_ from 1 to 0 reports. The decoder is
 * made by the claiming path and released, with the device stream, in the destructor.
 */
#include "strevo/channel/StreamingChannel.h"

#include "include/TarvelApi.h"
#include "strevo/player/PlayChannel.h"
#include "toolkit/Logger.h"

namespace media {

StreamingChannel::StreamingChannel(uint64_t requestId, AVImageFmtType format)
    : requestId_(requestId), format_(format)
{
}

StreamingChannel::~StreamingChannel()
{
    // The timer's callback holds only a weak pointer, so this just drops a pending time-out. The
    // stream and decoder are released only if they were created (non-zero).
    cancelTimer();
    if (streamHandle_)
        QUORRAL_CloseVideo(streamHandle_);
    if (decoder_)
        TARVEL_ReleaseVideo(decoder_);
}

int StreamingChannel::open(unsigned loginHandle, int channel, int streamType, QuorralDataCallback data,
                           void *dataUser)
{
    const QuorralVideoRequest request{channel, streamType, 1, 5, 0};
    QuorralVideoResult result{};
    unsigned handle = 0;
    const int code = QUORRAL_OpenVideo(loginHandle, &request, &result, &handle, data, dataUser);
    // On failure no member is set, so streamHandle_ stays 0 and the destructor closes nothing.
    if (code != 0)
        return code;
    streamHandle_ = handle;
    channel_ = channel;
    fps_ = result.fps;
    width_ = result.width;
    height_ = result.height;
    extra_ = result.extra;
    return 0;
}

void StreamingChannel::arm(ResultFunction result)
{
    // result_ is stored before waiting_ becomes 1, so a claimer that reads 1 also sees the
    // function.
    result_ = std::move(result);
    waiting_ = 1;
}

void StreamingChannel::startTimer(int timeoutSec)
{
    // A weak pointer keeps a pending time-out from holding the channel alive. Once the channel is
    // gone the callback does nothing.
    std::weak_ptr<StreamingChannel> weak = shared_from_this();
    auto timer = std::make_shared<toolkit::Timer>(
        static_cast<float>(timeoutSec),
        [weak] {
            if (auto self = weak.lock()) {
                if (self->finish(SDK_ERR_TIMEOUT)) {
                    WarnL << "Streaming screenshot: channel " << self->channel_ << " timed out";
                }
            }
            return false;
        },
        nullptr);
    std::lock_guard<std::mutex> lock(timerMutex_);
    timer_ = std::move(timer);
}

void StreamingChannel::cancelTimer()
{
    std::shared_ptr<toolkit::Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timer.swap(timer_);
    }
    // Destroyed outside the lock; allowed from inside its own callback.
    timer.reset();
}

bool StreamingChannel::claim()
{
    int expected = 1;
    // Among racing callers only the first to swap 1 for 0 gets true. Later callers, and any caller
    // before arm, see 0.
    return waiting_.compare_exchange_strong(expected, 0);
}

bool StreamingChannel::finish(SdkErrorCode code)
{
    if (!claim())
        return false;
    report(nullptr, 0, code);
    return true;
}

void StreamingChannel::report(const char *image, uint64_t size, SdkErrorCode result)
{
    if (result_)
        result_(streamHandle_, channel_, result == 0 ? image : nullptr, result == 0 ? size : 0, format_, result);
}

void StreamingChannel::inputVideo(const PacketPtr &packet)
{
    if (!packet || !packet->data || packet->size() == 0)
        return;
    const int type = packet->frameType;
    // P frames are skipped, so only frames that can be decoded alone take part.
    if (type == NET_FRAME_H264_P || type == NET_FRAME_H265_P || !isVideoFrameType(type))
        return;
    // The plain load cheaply skips the frames that arrive after the request is settled; claim
    // still decides the race.
    if (waiting_.load() == 0 || !claim())
        return;
    // After a successful claim the time-out's finish can only fail, so the timer is simply
    // dropped.
    cancelTimer();
    convert(packet);
}

void StreamingChannel::convert(const PacketPtr &packet)
{
    // The decoder is created on the first claimed frame, with that frame's codec and the announced
    // size, fps and extra. A creation failure becomes the request's result.
    if (!decoder_) {
        const VideoCodecParams params{codecOfFrameType(packet->frameType), width_, height_, fps_, extra_, 0};
        unsigned handle = 0;
        const int code = TARVEL_CreateVideo(&params, &handle, 0);
        if (code != 0) {
            report(nullptr, 0, static_cast<SdkErrorCode>(code));
            return;
        }
        decoder_ = handle;
    }
    AVRawPacket raw{};
    raw.frameType = rawFrameType(packet->frameType);
    raw.dts = packet->dts;
    raw.pts = packet->pts;
    raw.size = packet->size();
    raw.data = reinterpret_cast<uint8_t *>(packet->data->data());
    AVRealFrame picture{};
    int code = TARVEL_DecodeVideo(decoder_, &raw, &picture);
    if (code != 0) {
        report(nullptr, 0, static_cast<SdkErrorCode>(code));
        return;
    }
    int imageType;
    if (format_ == AV_IMAGE_FMT_JPEG)
        imageType = SDK_CODEC_JPEG;
    else if (format_ == AV_IMAGE_FMT_PNG)
        imageType = SDK_CODEC_PNG;
    else {
        report(nullptr, 0, SDK_ERR_UNSUPPORTED);
        return;
    }
    // Sized by the decoded picture: the open result describes the stream as the device
    // announced it, which need not be the size of the pictures it sends.
    const int width = picture.width;
    const int height = picture.height;
    // I420 needs width*height*3/2 bytes; for example, 1920x1080 needs 3110400. Fewer bytes, or no
    // data, is reported as a screenshot failure.
    if (!picture.data || picture.size < static_cast<uint64_t>(width) * height * 3 / 2) {
        report(nullptr, 0, SDK_ERR_SCREENSHOT_FAILED);
        return;
    }
    unsigned char *buffer = nullptr;
    int size = 0;
    code = CODEC_UTIL_ImageGetBuffer(format_, width, height, &buffer, &size);
    if (code == 0)
        code = CODEC_UTIL_YUV420ToImage(imageType, picture.data, width, height, buffer, &size);
    // The buffer is freed right after the report, so the image is only borrowed for the call.
    report(code == 0 ? reinterpret_cast<const char *>(buffer) : nullptr, code == 0 ? static_cast<uint64_t>(size) : 0,
           static_cast<SdkErrorCode>(code));
    CODEC_UTIL_ImageFreeBuffer(buffer);
}

}  // namespace media
