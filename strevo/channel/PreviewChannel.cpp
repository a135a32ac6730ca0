/*
 * Drives a live device channel: it opens the device video stream, installs its route and starts
 * the decoder, adds sound on request, reopens both streams after a reconnect, and runs two-way
 * talk by encoding caller PCM and sending it in framed packets. streamMutex_ serialises every
 * open, close and reopen of the video and audio streams, while talkMutex_ alone guards the talk
 * handle, the encoder and the talk buffers. close marks the channel closed under the stream lock,
 * so a later reopen or audio open refuses, and it stops the threads only after that lock is
 * released.
 */
#include "strevo/channel/PreviewChannel.h"

#include "include/TarvelApi.h"
#include "toolkit/Clock.h"
#include "toolkit/Logger.h"

#include <algorithm>
#include <cstring>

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
        // The device open runs under streamMutex_, so a reopen on a work thread cannot interleave
        // with it.
        std::lock_guard<std::mutex> lock(streamMutex_);
        data_ = data;
        dataUser_ = dataUser;
        streamType_ = params.streamType;
        // The request is kept in a member so that reopenStream can send the same request again.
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
    // The result code goes to the KPI on success and on failure alike.
    kpiSetResult(0, code);
    if (code != 0) {
        WarnL << "Login: " << loginHandle << " channel: " << params.channel << " open video failed: " << code;
        // On this path no handle was stored, so close finds nothing to close on the device but
        // still marks the channel closed and stops the threads.
        close();
        return code;
    }
    // Queue open and route in place before the threads and the key frame request.
    openVideoInput();
    // The route is installed before startVideo, so it is in place before the decoder threads run
    // and before the key frame is asked for.
    if (installRoute)
        installRoute(handle);
    code = startVideo(params.hwDecodeType, params.keepNv12, params.lowLatency);
    if (code != 0) {
        close();
        return code;
    }
    // The key frame is requested only once the threads are running. A failed request is only
    // logged and does not fail the open.
    const int key = QUORRAL_ForceKeyFrame(handle, params.channel, params.streamType);
    if (key != 0) {
        DebugL << "Media: " << handle << " key frame request: " << key;
    }
    InfoL << "Login: " << loginHandle << " channel: " << params.channel << " live video opened, media: " << handle;
    return 0;
}

void PreviewChannel::close()
{
    // markClosing comes first, then talk is ended, and only then are the stream handles taken.
    markClosing();
    closeTalk();
    unsigned video = 0;
    unsigned audio = 0;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // Because closed_ is set under the stream lock, a reopenStream or openAudio waiting for
        // that lock refuses once it gets it.
        closed_ = true;
        // exchange takes each handle and zeroes it in one step, so a second close finds 0 and
        // closes nothing on the device.
        audio = audioHandle_.exchange(0);
        video = videoHandle_.exchange(0);
        if (audio)
            QUORRAL_CloseAudio(audio);
        if (video)
            QUORRAL_CloseVideo(video);
    }
    // The threads are stopped outside streamMutex_, so they are never joined while the stream lock
    // is held.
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
        // An audio stream that is already open is reused. params stays all zero, so startAudio
        // below is skipped and only the route is installed again.
        if (audioHandle_.load()) {
            handle = audioHandle_.load();
        } else {
            audioRequest_ = QuorralAudioRequest{static_cast<int32_t>(audioArg), 5000};
            const int code =
                QUORRAL_OpenAudio(loginHandle_, &audioRequest_, &audioResult_, &handle, data_, dataUser_);
            if (code != 0)
                return code;
            int rate = audioResult_.sampleRate;
            // Only 8000 and 16000 are kept: any other rate, for example 44100, is treated as 8000.
            if (rate != 8000 && rate != 16000)
                rate = 8000;
            kpiSetAudio(audioResult_.codec, rate);
            audioHandle_ = handle;
            params = AudioCodecParams{audioCodecOfDevice(audioResult_.codec), rate, 1};
        }
    }
    // All-zero params mark the reused case, in which the decoder is already running.
    if (params.codecType != 0 || params.sampleRate != 0) {
        setMuted(false);
        const int code = startAudio(params);
        if (code != 0) {
            // If the decoder fails to start, the device audio stream that was just opened is
            // closed again.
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
        // With no audio open this returns SDK_ERR_INVALID_HANDLE. The device close runs under the
        // lock, so it cannot overlap a reopen of the audio stream.
        if (!handle)
            return SDK_ERR_INVALID_HANDLE;
        QUORRAL_CloseAudio(handle);
    }
    stopAudio();
    return 0;
}

int PreviewChannel::forceKeyFrame()
{
    // Reads the atomic handle without the stream lock, so a concurrent close may already have set
    // it to 0.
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
    // The old stream is closed before the new one is opened.
    QUORRAL_CloseVideo(oldVideo);
    unsigned newVideo = 0;
    if (QUORRAL_OpenVideo(loginHandle_, &videoRequest_, &videoResult_, &newVideo, data_, dataUser_) != 0)
        return SDK_ERR_STREAM_REOPEN;
    // Pictures decoded from the old stream's tail are dropped; the new stream starts at a
    // key frame asked for once its route exists.
    awaitKeyFrame();
    // The handle is published before the hook runs, and the key frame is requested only after the
    // hook has moved the route to the new handle.
    videoHandle_ = newVideo;
    callVideoHook(oldVideo, newVideo);
    QUORRAL_ForceKeyFrame(newVideo, channel_, streamType_);

    // Audio is reopened only if it was open. If its reopen fails, the handle stays 0 and the
    // channel continues without sound.
    const unsigned oldAudio = audioHandle_.exchange(0);
    if (oldAudio) {
        QUORRAL_CloseAudio(oldAudio);
        unsigned newAudio = 0;
        if (QUORRAL_OpenAudio(loginHandle_, &audioRequest_, &audioResult_, &newAudio, data_, dataUser_) == 0) {
            audioHandle_ = newAudio;
            // The audio hook runs only while the audio thread is running.
            if (audioRunning())
                callAudioHook(oldAudio, newAudio);
        }
    }
    return 0;
}

// --- talk ------------------------------------------------------------------------------------

namespace {

// Writes little-endian whatever the host's byte order; these helpers build the talk frame header.
void putLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLe64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int PreviewChannel::openTalk(const TalkParams &params)
{
    std::lock_guard<std::mutex> lock(talkMutex_);
    // Opening talk a second time does nothing and returns 0.
    if (talkHandle_)
        return 0;
    talkRequest_ = QuorralTalkRequest{params.channel, 2, params.sampleRate, params.channels, params.reserved};
    unsigned handle = 0;
    int code = QUORRAL_OpenTalk(loginHandle_, &talkRequest_, &talkResult_, &handle);
    if (code != 0) {
        WarnL << "Media: " << mediaHandle_.load() << " open talk failed: " << code;
        return code;
    }
    const AudioCodecParams encoderParams{SDK_CODEC_SPEEX, params.sampleRate, params.channels};
    unsigned encoder = 0;
    code = TARVEL_CreateAudio(&encoderParams, &encoder, false);
    if (code != 0) {
        WarnL << "Media: " << mediaHandle_.load() << " talk encoder failed: " << code;
        // On encoder failure the device talk is closed again and any encoder handle that was
        // returned is released.
        QUORRAL_CloseTalk(handle);
        if (encoder)
            TARVEL_ReleaseAudio(encoder);
        return code;
    }
    // The handles are stored only after both steps succeeded, so sendTalk finds either no talk or
    // a complete one.
    talkHandle_ = handle;
    talkEncoder_ = encoder;
    // One 20 ms Speex frame: 160 samples narrow-band, 320 wide-band.
    talkPcmFrameBytes_ = params.sampleRate == 16000 ? 640 : 320;
    InfoL << "Media: " << mediaHandle_.load() << " talk opened";
    return 0;
}

int PreviewChannel::closeTalk()
{
    unsigned handle;
    unsigned encoder;
    {
        std::lock_guard<std::mutex> lock(talkMutex_);
        handle = talkHandle_;
        encoder = talkEncoder_;
        // Both are cleared under the lock, so only one closer gets the handles; a second close
        // returns SDK_ERR_INVALID_HANDLE.
        talkHandle_ = 0;
        talkEncoder_ = 0;
    }
    if (!handle)
        return SDK_ERR_INVALID_HANDLE;
    // Outside the lock: the device answers the close, and a sender meanwhile finds talk
    // closed (10) instead of waiting.
    QUORRAL_CloseTalk(handle);
    TARVEL_ReleaseAudio(encoder);
    InfoL << "Media: " << mediaHandle_.load() << " talk closed";
    return 0;
}

int PreviewChannel::sendTalk(const unsigned char *pcm, int length)
{
    // The lock is held for the whole block, so a close waits until the block in progress has been
    // sent.
    std::lock_guard<std::mutex> lock(talkMutex_);
    if (!talkHandle_)
        return SDK_ERR_INVALID_HANDLE;
    const int frameBytes = talkPcmFrameBytes_;
    // A block shorter than one frame is refused.
    if (!pcm || length < frameBytes)
        return SDK_ERR_INVALID_PARAM;
    // Only whole frames are sent and trailing bytes are dropped: 1000 bytes at 320 bytes per frame
    // send three frames, 960 bytes, and ignore 40.
    for (int at = 0; at + frameBytes <= length; at += frameBytes) {
        std::memset(talkFrame_, 0, sizeof(talkFrame_));
        // The header, all little-endian: bytes 0-1 hold the low 16 bits of the channel, 2-3 the
        // value 4, 4-7 a fixed constant and 8-15 the current time in milliseconds. The encoded
        // payload follows at kTalkHeaderBytes.
        putLe16(talkFrame_, static_cast<uint16_t>(channel_ & 0xFFFF));
        putLe16(talkFrame_ + 2, 4);
        putLe32(talkFrame_ + 4, 0x00020000u);
        putLe64(talkFrame_ + 8, toolkit::getCurrentMillisecond(true));
        // The wide-band encoder pre-processes its input in place: never the caller's block.
        std::memcpy(talkPcm_, pcm + at, static_cast<size_t>(frameBytes));
        AVRawPacket in{0, 0, 0, static_cast<uint64_t>(frameBytes), talkPcm_};
        AVRawPacket out{0, 0, 0, static_cast<uint64_t>(kTalkPayloadBytes), talkOut_};
        int code = TARVEL_EncodeAudio(talkEncoder_, &in, &out);
        // A failed encode ends the block; frames already sent stay sent.
        if (code != 0)
            return code;
        const uint64_t written = out.size;  // packed record: copy before comparing
        // The payload is clamped to kTalkPayloadBytes, the room behind the header.
        const uint64_t payload = written < kTalkPayloadBytes ? written : kTalkPayloadBytes;
        std::memcpy(talkFrame_ + kTalkHeaderBytes, talkOut_, payload);
        code = QUORRAL_SendTalk(talkHandle_, talkFrame_, static_cast<int>(payload) + kTalkHeaderBytes);
        // A failed send also ends the block at that frame.
        if (code != 0)
            return code;
    }
    return 0;
}

}  // namespace media
