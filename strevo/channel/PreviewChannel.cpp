#include "strevo/channel/PreviewChannel.h"

#include "toolkit/Logger.h"

namespace media {

PreviewChannel::PreviewChannel() : PlayChannel(kChannelLive) {}

PreviewChannel::~PreviewChannel()
{
    close();
}

int PreviewChannel::open(unsigned loginHandle, const PreviewVideoParams &params, QuorralDataCallback data,
                         void *dataUser, const std::function<void(unsigned)> &installRoute)
{
    unsigned handle = 0;
    int code;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        data_ = data;
        dataUser_ = dataUser;
        streamType_ = params.streamType;
        videoRequest_ = QuorralVideoRequest{params.channel, params.streamType, 1, 5, params.extra};
        kpiStart(1);
        code = QUORRAL_OpenVideo(loginHandle, &videoRequest_, &videoResult_, &handle, data_, dataUser_);
        if (code == 0) {
            videoHandle_ = handle;
            setStreamInfo(loginHandle, params.channel, videoCodecOfDevice(videoResult_.codec), videoResult_.fps,
                          videoResult_.width, videoResult_.height, videoResult_.extra);
            kpiSetStream(params.channel, videoResult_.codec, videoResult_.fps, videoResult_.width,
                         videoResult_.height);
            setMediaHandle(handle);
        }
    }
    kpiSetResult(0, code);
    if (code != 0) {
        WarnL << "Login: " << loginHandle << " channel: " << params.channel << " open video failed: " << code;
        close();
        return code;
    }
    // Queue open and route in place before the threads and the key frame request.
    openVideoInput();
    if (installRoute)
        installRoute(handle);
    code = startVideo(params.hwDecodeType, params.keepNv12, params.lowLatency);
    if (code != 0) {
        close();
        return code;
    }
    const int key = QUORRAL_ForceKeyFrame(handle, params.channel, params.streamType);
    if (key != 0) {
        DebugL << "Media: " << handle << " key frame request: " << key;
    }
    InfoL << "Login: " << loginHandle << " channel: " << params.channel << " live video opened, media: " << handle;
    return 0;
}

void PreviewChannel::close()
{
    markClosing();
    unsigned video = 0;
    unsigned audio = 0;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        closed_ = true;
        audio = audioHandle_.exchange(0);
        video = videoHandle_.exchange(0);
        if (audio)
            QUORRAL_CloseAudio(audio);
        if (video)
            QUORRAL_CloseVideo(video);
    }
    stopAudio();
    stopVideo();
}

int PreviewChannel::openAudio(unsigned audioArg, const std::function<void(unsigned)> &installRoute)
{
    unsigned handle = 0;
    AudioCodecParams params{};
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        if (closed_)
            return SDK_ERR_INVALID_HANDLE;
        if (audioHandle_.load()) {
            handle = audioHandle_.load();
        } else {
            audioRequest_ = QuorralAudioRequest{static_cast<int32_t>(audioArg), 5000};
            const int code =
                QUORRAL_OpenAudio(loginHandle_, &audioRequest_, &audioResult_, &handle, data_, dataUser_);
            if (code != 0)
                return code;
            int rate = audioResult_.sampleRate;
            if (rate != 8000 && rate != 16000)
                rate = 8000;
            kpiSetAudio(audioResult_.codec, rate);
            audioHandle_ = handle;
            params = AudioCodecParams{audioCodecOfDevice(audioResult_.codec), rate, 1};
        }
    }
    if (params.codecType != 0 || params.sampleRate != 0) {
        setMuted(false);
        const int code = startAudio(params);
        if (code != 0) {
            closeAudio();
            return code;
        }
    }
    if (installRoute)
        installRoute(handle);
    return 0;
}

int PreviewChannel::closeAudio()
{
    unsigned handle;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        handle = audioHandle_.exchange(0);
        if (!handle)
            return SDK_ERR_INVALID_HANDLE;
        QUORRAL_CloseAudio(handle);
    }
    stopAudio();
    return 0;
}

int PreviewChannel::forceKeyFrame()
{
    const unsigned handle = videoHandle_.load();
    if (!handle)
        return SDK_ERR_INVALID_HANDLE;
    return QUORRAL_ForceKeyFrame(handle, channel_, streamType_);
}

int PreviewChannel::reopenStream()
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    const unsigned oldVideo = videoHandle_.load();
    if (closed_ || !oldVideo)
        return SDK_ERR_INVALID_HANDLE;
    QUORRAL_CloseVideo(oldVideo);
    unsigned newVideo = 0;
    if (QUORRAL_OpenVideo(loginHandle_, &videoRequest_, &videoResult_, &newVideo, data_, dataUser_) != 0)
        return SDK_ERR_STREAM_REOPEN;
    // Pictures decoded from the old stream's tail are dropped; the new stream starts at a
    // key frame asked for once its route exists.
    awaitKeyFrame();
    videoHandle_ = newVideo;
    callVideoHook(oldVideo, newVideo);
    QUORRAL_ForceKeyFrame(newVideo, channel_, streamType_);

    const unsigned oldAudio = audioHandle_.exchange(0);
    if (oldAudio) {
        QUORRAL_CloseAudio(oldAudio);
        unsigned newAudio = 0;
        if (QUORRAL_OpenAudio(loginHandle_, &audioRequest_, &audioResult_, &newAudio, data_, dataUser_) == 0) {
            audioHandle_ = newAudio;
            if (audioRunning())
                callAudioHook(oldAudio, newAudio);
        }
    }
    return 0;
}

}  // namespace media
