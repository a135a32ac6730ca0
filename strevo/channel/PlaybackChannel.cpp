#include "strevo/channel/PlaybackChannel.h"

#include "toolkit/Logger.h"

#include <algorithm>
#include <cstring>

namespace media {

namespace {

// Copies at most max characters of a fixed-size text and always ends it.
template <size_t N, size_t M>
void copyText(char (&dst)[N], const char (&src)[M], size_t max)
{
    static_assert(N > 0, "destination must hold the terminator");
    const size_t limit = std::min({max, N - 1, M});
    size_t n = 0;
    while (n < limit && src[n] != '\0')
        ++n;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

PlaybackChannel::PlaybackChannel() : PlayChannel(kChannelPlayback) {}

PlaybackChannel::~PlaybackChannel()
{
    close();
}

int PlaybackChannel::open(unsigned loginHandle, const PlaybackParams &params, QuorralDataCallback data,
                          void *dataUser, const std::function<void(unsigned)> &installRoute)
{
    unsigned handle = 0;
    int code;
    QuorralPlaybackResult result{};
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        data_ = data;
        dataUser_ = dataUser;
        request_ = QuorralPlaybackRequest{};
        copyText(request_.fileName, params.fileName, 255);
        copyText(request_.start, params.startTime, 63);
        copyText(request_.end, params.endTime, 63);
        request_.channel = params.channel;
        request_.offsetSec = params.offsetSec;
        request_.speed = params.speed;
        request_.fast = 0;
        request_.timeoutMs = params.timeoutMs;
        kpiStart(1);
        code = QUORRAL_OpenPlayback(loginHandle, &request_, &result_, &handle, data_, dataUser_);
        result = result_;
        if (code == 0) {
            setStreamInfo(loginHandle, params.channel, videoCodecOfDevice(result.videoCodec), result.fps,
                          result.width, result.height, 0);
            kpiSetStream(params.channel, result.videoCodec, result.fps, result.width, result.height);
            kpiSetAudio(result.audioCodec, result.sampleRate);
            videoHandle_ = handle;
            audioHandle_ = handle;
            setMediaHandle(handle);
        }
    }
    if (code == 0) {
        // The device was asked for this pace; the player paces to match it.
        const float speed = params.speed > 0 ? static_cast<float>(params.speed) : 1.0f;
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            deviceSpeed_ = speed;
        }
        if (speed != 1.0f)
            setSpeed(speed);
        openVideoInput();
        if (installRoute)
            installRoute(handle);
        code = startVideo(params.hwDecodeType, params.keepNv12, params.lowLatency);
    }
    if (code == 0) {
        // A recording without sound, or with a codec that cannot be decoded, plays silent.
        const int rate = result.sampleRate == 16000 ? 16000 : 8000;
        const int audio = startAudio(AudioCodecParams{audioCodecOfDevice(result.audioCodec), rate, 1});
        if (audio != 0) {
            DebugL << "Media: " << handle << " playback without sound: " << audio;
        }
    }
    kpiSetResult(1, code);
    const int channelNo = params.channel;  // a copy: the record is packed
    if (code != 0) {
        WarnL << "Login: " << loginHandle << " channel: " << channelNo << " open playback failed: " << code;
        close();
        return code;
    }
    InfoL << "Login: " << loginHandle << " channel: " << channelNo << " playback opened, media: " << handle;
    return 0;
}

void PlaybackChannel::close()
{
    markClosing();
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        closed_ = true;
        const unsigned handle = videoHandle_.exchange(0);
        audioHandle_ = 0;
        if (handle)
            QUORRAL_ClosePlayback(handle);
    }
    stopAudio();
    stopVideo();
}

int PlaybackChannel::changeSpeed(float speed)
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        const int code = QUORRAL_Speed(videoHandle_.load(), channel_, speed);
        if (code != 0)
            return code;
        deviceSpeed_ = speed;
    }
    setSpeed(speed);
    return 0;
}

int PlaybackChannel::pause(bool pause)
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        const int code = QUORRAL_Pause(videoHandle_.load(), pause);
        if (code != 0)
            return code;
        devicePaused_ = pause;
    }
    // Reports the state change: no lock held.
    pausePlayer(pause);
    return 0;
}

int PlaybackChannel::reopenStream()
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    const unsigned oldHandle = videoHandle_.load();
    if (closed_ || !oldHandle)
        return SDK_ERR_INVALID_HANDLE;
    // The old stream receives nothing after a reconnect but stays registered with the
    // device SDK until closed. Closing it first also ends its deliveries, so the resume
    // position below is final.
    QUORRAL_ClosePlayback(oldHandle);

    request_.resumePosition = lastVideoPts();
    request_.resumeFlag = 1;
    // The new stream's first packets may race the route change; a lost key frame must not
    // leave the decoder with P-frames it has no reference for.
    requireKeyFrame();
    QuorralPlaybackResult result{};
    unsigned newHandle = 0;
    const int code = QUORRAL_OpenPlayback(loginHandle_, &request_, &result, &newHandle, data_, dataUser_);
    if (code != 0) {
        WarnL << "Media: " << mediaHandle() << " playback reopen failed: " << code;
        return SDK_ERR_STREAM_REOPEN;
    }
    result_ = result;
    audioHandle_ = newHandle;
    if (result.position == request_.resumePosition && result.resumeFlag == 1) {
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            videoHandle_ = newHandle;
            QUORRAL_Speed(newHandle, channel_, deviceSpeed_);
            if (devicePaused_)
                QUORRAL_Pause(newHandle, true);
        }
        callVideoHook(oldHandle, newHandle);
        return 0;
    }
    // The device continues elsewhere: playing on would skip or repeat a stretch unnoticed.
    const uint64_t answered = result.position;
    const uint64_t asked = request_.resumePosition;
    WarnL << "Media: " << mediaHandle() << " playback resumed at " << answered << " instead of " << asked
          << ", closing it";
    QUORRAL_ClosePlayback(newHandle);
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        videoHandle_ = 0;
    }
    audioHandle_ = 0;
    // The sound threads idle until the close stops them: joining them here, under the
    // stream lock, could wait on a caller callback that waits on a close.
    return SDK_ERR_UNSUPPORTED;
}

}  // namespace media
