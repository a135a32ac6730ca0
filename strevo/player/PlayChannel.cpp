/*
 * The engine of one play channel. The device SDK thread feeds packets through inputVideo and
 * inputAudio, which stamp each packet with a channel timeline and a duration and queue it. A video
 * and an audio decode thread each pull packets through decodeOne, which creates the codec library
 * decoders and recreates them when the codec or format changes, and push frames into the frame
 * queues. The video thread also drops pictures or marks them unpaced by how much video is queued.
 * Controls flush the queues and make input wait for a key frame; stopVideo waits for reopen tasks,
 * aborts the queues and joins the threads.
 */
#include "strevo/player/PlayChannel.h"

#include "include/TarvelApi.h"
#include "strevo/player/AVPacketInfoDump.h"
#include "toolkit/Logger.h"
#include "toolkit/ThreadPool.h"
#include "toolkit/WorkThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace media {

namespace {

// Limits on videoq_.durationMs(), checked by videoDecodeLoop in this order: with 6000 ms queued a
// picture is shown unpaced and catch-up is on; with 3000 ms only catch-up is on.
constexpr int64_t kMaxQueuedMs = 10000;     // queued video above it: frames dropped
constexpr int64_t kUnpacedQueuedMs = 5000;  // above it: shown as soon as decoded
constexpr int64_t kCatchUpQueuedMs = 2000;  // above it: late pictures may be dropped

// A null pointer or a zero size gives no buffer, which later makes the frame empty. Otherwise the
// bytes are copied into a new buffer of exactly that size.
toolkit::BufferRaw::Ptr copyBytes(const uint8_t *data, uint64_t size)
{
    if (!data || !size)
        return nullptr;
    auto buf = toolkit::BufferRaw::create(size);
    std::memcpy(buf->data(), data, size);
    buf->setSize(size);
    return buf;
}

}  // namespace

// Frame types not listed here map to 0.
int codecOfFrameType(int frameType)
{
    switch (frameType) {
    case NET_FRAME_H264_P:
    case NET_FRAME_H264_I: return SDK_CODEC_H264;
    case NET_FRAME_H265_P:
    case NET_FRAME_H265_I:
    case NET_FRAME_H265_B: return SDK_CODEC_H265;
    case NET_FRAME_PCM: return SDK_CODEC_PCM;
    case NET_FRAME_SPEEX: return SDK_CODEC_SPEEX;
    case NET_FRAME_AAC: return SDK_CODEC_AAC;
    case NET_FRAME_G711A: return SDK_CODEC_G711A;
    case NET_FRAME_G711U: return SDK_CODEC_G711U;
    default: return 0;
    }
}

// The listed numbers pass through unchanged. Any other type, including kEndOfStreamFrameType,
// becomes 255.
int rawFrameType(int frameType)
{
    switch (frameType) {
    case 0: case 1: case 5: case 6: case 7: case 8: case 10: case 11: case 12: case 32: case 33: case 34:
        return frameType;
    default:
        return 255;
    }
}

int videoCodecOfDevice(int deviceCodec)
{
    switch (deviceCodec) {
    case 1: return SDK_CODEC_H264;
    case 2: return 1;
    case 4: return SDK_CODEC_H265;
    default: return 0;
    }
}

// Device codecs 0 to 6 map to consecutive numbers starting at SDK_CODEC_PCM, so device codec 3
// gives SDK_CODEC_PCM + 3. Any other value gives 0.
int audioCodecOfDevice(int deviceCodec)
{
    return deviceCodec >= 0 && deviceCodec <= 6 ? SDK_CODEC_PCM + deviceCodec : 0;
}

// NET_FRAME_H265_B is not in this set, so decodeOne turns a packet of that type into an empty
// frame.
bool isVideoFrameType(int t)
{
    return t == NET_FRAME_H264_P || t == NET_FRAME_H264_I || t == NET_FRAME_H265_P || t == NET_FRAME_H265_I;
}

bool isAudioFrameType(int t)
{
    // The range test counts every frame type numbered from NET_FRAME_AUDIO_FORMAT to NET_FRAME_AAC
    // as audio, the format notice included.
    return (t >= NET_FRAME_AUDIO_FORMAT && t <= NET_FRAME_AAC) || t == NET_FRAME_G711A || t == NET_FRAME_G711U;
}

static bool isPFrame(int t)
{
    // These are the packets that input drops at high speed and while it waits for a key frame.
    return t == NET_FRAME_H264_P || t == NET_FRAME_H265_P;
}

PlayChannel::PlayChannel(int kind) : kind_(kind)
{
    lastNewPictureMs_ = Clock::nowMs();
    lastProgressMs_ = lastNewPictureMs_;
    pictq_.init(&videoq_, 3);
    sampq_.init(&audioq_, 6);
}

PlayChannel::~PlayChannel()
{
    // The owner stops both media before dropping the channel; this only covers an open
    // that failed half-way.
    stopAudio();
    stopVideo();
}

std::string PlayChannel::threadName(const char *prefix) const
{
    // For example, prefix "sv-dec-" and handle 7 give "sv-dec-7". The handle is read when the
    // thread starts.
    return std::string(prefix) + std::to_string(mediaHandle_.load());
}

void PlayChannel::setCallbacks(const StrevoPlayerCallbacks *callbacks, void *user)
{
    if (callbacks)
        callbacks_ = *callbacks;
    user_ = user;
    // Bit 31 lets the state leave the created state. A second call reports nothing, because
    // changeState refuses to move to the state it already holds.
    changeState(1u << 0 | 1u << 31, PLAYER_STATUS_OPENED);
}

void PlayChannel::setStreamInfo(unsigned loginHandle, int channel, int videoCodec, int fps, int width, int height,
                                int extra)
{
    loginHandle_ = loginHandle;
    channel_ = channel;
    videoCodec_ = videoCodec;
    fps_ = fps;
    width_ = width;
    height_ = height;
    extra_ = extra;
    // For example, 25 fps gives 40 ms. A zero or negative fps also gives 40 ms. The value stamps
    // video packets whose pts goes backwards.
    frameIntervalMs_ = fps > 0 ? 1000 / fps : 40;
}

void PlayChannel::setVideoHook(HandleHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    videoHook_ = std::move(hook);
}

void PlayChannel::setAudioHook(HandleHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    audioHook_ = std::move(hook);
}

void PlayChannel::callVideoHook(unsigned oldHandle, unsigned newHandle)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    // The hook runs with hookMutex_ held, so a concurrent setVideoHook cannot replace it mid-call.
    // A hook that sets a hook on this channel would deadlock.
    if (videoHook_)
        videoHook_(oldHandle, newHandle);
}

void PlayChannel::callAudioHook(unsigned oldHandle, unsigned newHandle)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    if (audioHook_)
        audioHook_(oldHandle, newHandle);
}

bool PlayChannel::changeState(unsigned fromMask, int to)
{
    int cur = state_.load();
    for (;;) {
        // Bit 31 stands for the created state (-1).
        const unsigned bit = cur < 0 ? (1u << 31) : (1u << cur);
        // An empty mask or a move to the current state refuses. On failure compare_exchange_weak
        // reloads cur, and the loop checks the mask again against the new state.
        if (!(fromMask & bit) || cur == to)
            return false;
        if (state_.compare_exchange_weak(cur, to))
            break;
    }
    // Only the thread whose exchange succeeded reaches this report, so each change is reported
    // once.
    if (callbacks_.state)
        callbacks_.state(mediaHandle_.load(), to, user_);
    return true;
}

void PlayChannel::reportError(int code)
{
    int last = lastError_.load();
    // A code equal to the last one reported is dropped, so a repeated error reaches the callback
    // once. The exchange makes sure that one of two racing reporters of the same new code wins.
    if (last == code || !lastError_.compare_exchange_strong(last, code))
        return;
    if (callbacks_.error)
        callbacks_.error(mediaHandle_.load(), code, user_);
}

void PlayChannel::setPrivateCallbacks(const PlayerPrivateCallbacks *callbacks, void *user)
{
    std::lock_guard<std::mutex> lock(privateMutex_);
    // A null table clears the private callbacks.
    private_ = callbacks ? *callbacks : PlayerPrivateCallbacks{};
    privateUser_ = user;
}

void PlayChannel::markFirstPackets(bool video, bool audio)
{
    firstVideoPacket_ = video ? 1 : 0;
    firstAudioPacket_ = audio ? 1 : 0;
}

// --- inputs ----------------------------------------------------------------------------

void PlayChannel::inputVideo(const PacketPtr &packet)
{
    // This runs for every video packet. Only the first call after kpiStart(1) measures anything,
    // since each kind is measured once.
    kpiStop(1);
    if (videoStop_.load() || !packet)
        return;
    // A packet without data passes only as the end-of-stream marker.
    if (!packet->data && packet->frameType != kEndOfStreamFrameType)
        return;
    const int type = packet->frameType;
    // At speed 4 or more with no fast-playback filter set, only non-P frames are queued.
    if (speed_.load() >= 4.0f && fastFilter_.load() == 0 && isPFrame(type))
        return;
    if (needKeyFrame_.load()) {
        if (isPFrame(type))
            return;
        needKeyFrame_ = 0;
        if (!haveFirstVideoStamp_) {
            firstVideoStamp_ = packet->pts;
            haveFirstVideoStamp_ = true;
        }
    }
    uint64_t internal;
    // When the pts goes backwards, the timeline advances by one frame interval instead of wrapping
    // below zero: a previous internal of 1000 with 40 ms gives 1040. Otherwise first stamp 5000
    // and pts 5400 give 400.
    if (haveVideoPrev_ && packet->pts < prevVideoPts_)
        internal = prevVideoInternal_ + static_cast<uint64_t>(frameIntervalMs_.load());
    else
        internal = packet->pts - firstVideoStamp_;
    packet->internal = internal;
    // The first packet, and any packet that does not move forward, gets a duration of 0. The
    // durations sum into the queue's durationMs().
    packet->duration = haveVideoPrev_ && internal > prevVideoInternal_ ? internal - prevVideoInternal_ : 0;
    prevVideoInternal_ = internal;
    prevVideoPts_ = packet->pts;
    haveVideoPrev_ = true;
    lastVideoPts_ = packet->pts;

    const uint64_t bytes = packet->size();
    kpiAddVideoBytes(bytes);
    dumpPacket(packet);
    // put() drops the packet when the queue is aborted, so firstVideoPacket_ is set only for a
    // packet that was queued.
    if (videoq_.put(packet) == 0)
        firstVideoPacket_ = 1;
    if (statsOn_.load(std::memory_order_relaxed)) {
        periodVideoPackets_.fetch_add(1, std::memory_order_relaxed);
        periodVideoBytes_.fetch_add(bytes, std::memory_order_relaxed);
        totalVideoPackets_.fetch_add(1, std::memory_order_relaxed);
        windowVideoBytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
}

void PlayChannel::inputAudio(const PacketPtr &packet)
{
    if (videoStop_.load() || !packet || !packet->data)
        return;
    // Sound is dropped at speed 2 or more, and until the video key frame arrives, so no audio from
    // before it is queued.
    if (speed_.load() >= 2.0f || needKeyFrame_.load())
        return;
    // Audio keeps its own origin, taken from the first audio packet queued, separate from the
    // video one.
    if (!haveFirstAudioStamp_) {
        firstAudioStamp_ = packet->pts;
        haveFirstAudioStamp_ = true;
    }
    uint64_t internal;
    if (haveAudioPrev_ && packet->pts < prevAudioPts_)
        internal = prevAudioInternal_ + static_cast<uint64_t>(audioIntervalMs_.load());
    else
        internal = packet->pts - firstAudioStamp_;
    packet->internal = internal;
    packet->duration = haveAudioPrev_ && internal > prevAudioInternal_ ? internal - prevAudioInternal_ : 0;
    prevAudioInternal_ = internal;
    prevAudioPts_ = packet->pts;
    haveAudioPrev_ = true;
    const uint64_t bytes = packet->size();
    dumpPacket(packet);
    if (audioq_.put(packet) == 0)
        firstAudioPacket_ = 1;
    if (statsOn_.load(std::memory_order_relaxed)) {
        periodAudioPackets_.fetch_add(1, std::memory_order_relaxed);
        periodAudioBytes_.fetch_add(bytes, std::memory_order_relaxed);
        windowAudioBytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
}

// --- decoding --------------------------------------------------------------------------

void PlayChannel::recreateAudioDecoder()
{
    if (audioStop_.load())
        return;
    // The queued packets are in the old format, so they are dropped. If creation fails, the
    // decoder stays 0 and the error is reported.
    audioq_.flush();
    if (audioDecoder_) {
        TARVEL_ReleaseAudio(audioDecoder_);
        audioDecoder_ = 0;
    }
    AudioCodecParams params{audioCodec_, sampleRate_, audioChannels_};
    unsigned handle = 0;
    if (TARVEL_CreateAudio(&params, &handle, true) == 0)
        audioDecoder_ = handle;
    else
        reportError(SDK_ERR_AUDIO_DECODER_RECREATE);
    recordAudioFormat();
}

// Returns -1 only when the queue is aborted. It returns 0 for a failed decode, a format notice or
// an audio codec switch. It returns 1 otherwise, with a frame that may be empty: end-of-stream,
// empty payloads and unknown types.
int PlayChannel::decodeOne(PacketQueue &queue, FramePtr &out)
{
    PacketPtr packet;
    if (queue.get(packet) < 0)
        return -1;
    AVRawPacket raw{};
    raw.frameType = rawFrameType(packet->frameType);
    raw.dts = packet->dts;
    raw.pts = packet->pts;
    raw.size = packet->size();
    raw.data = packet->data ? reinterpret_cast<uint8_t *>(packet->data->data()) : nullptr;

    AVRealFrame decoded{};
    bool haveOutput = false;
    const int type = packet->frameType;
    if (raw.data && raw.size && isVideoFrameType(type)) {
        const int codec = codecOfFrameType(type);
        // exchange() clears the forced reset, so it acts once. The decoder is released here and
        // recreated just below with the current parameters.
        if (codec != videoCodec_ || forceReset_.exchange(0)) {
            if (videoDecoder_) {
                TARVEL_ReleaseVideo(videoDecoder_);
                videoDecoder_ = 0;
            }
            videoCodec_ = codec;
        }
        if (!videoDecoder_) {
            VideoCodecParams params{videoCodec_, width_, height_, fps_, extra_, keepNv12_.load()};
            unsigned handle = 0;
            const int code = TARVEL_CreateVideo(&params, &handle, hwDecodeType_.load());
            if (code == 0) {
                videoDecoder_ = handle;
            } else {
                WarnL << "Media: " << mediaHandle_.load() << " video decoder creation failed: " << code;
                reportError(code);
            }
        }
        recordPacket(raw, true);
        // The stop comes only after a decode that succeeds, so timing kind 2 measures up to the
        // first successful decode.
        kpiStart(2);
        const double before = Clock::nowMs();
        if (TARVEL_DecodeVideo(videoDecoder_, &raw, &decoded) != 0)
            return 0;
        kpiStop(2);
        const double after = Clock::nowMs();
        // The decode time in ms, clamped at 0. The sample is stamped with the end time.
        kpiDecodeTime(static_cast<uint32_t>(std::max(0.0, after - before)), static_cast<uint64_t>(after));
        haveOutput = true;
    } else if (raw.data && raw.size && isAudioFrameType(type)) {
        // At speed 2 or more, as the audio-output thread sees it, audio packets are discarded
        // without decoding.
        if (audioSpeedInEffect_.load() >= 2.0f)
            return 0;
        if (type == NET_FRAME_AUDIO_FORMAT) {
            // The notice holds three int32 words: channels, the codec's frame type and the sample
            // rate. It needs at least 16 bytes. memcpy avoids an unaligned read. The decoder is
            // recreated only on a change, and the notice never becomes a frame.
            if (raw.size >= 16) {
                int32_t words[3];
                std::memcpy(words, raw.data, sizeof(words));
                const int codec = codecOfFrameType(words[1]);
                const bool changed = words[0] != audioChannels_ || codec != audioCodec_ || words[2] != sampleRate_;
                audioChannels_ = words[0];
                audioCodec_ = codec;
                sampleRate_ = words[2];
                if (changed)
                    recreateAudioDecoder();
            }
            return 0;
        }
        const int codec = codecOfFrameType(type);
        // On a codec switch, this packet is dropped after the recreate.
        if (codec != audioCodec_) {
            audioCodec_ = codec;
            recreateAudioDecoder();
            return 0;
        }
        recordPacket(raw, false);
        if (TARVEL_DecodeAudio(audioDecoder_, &raw, &decoded) != 0)
            return 0;
        // Two bytes per sample, with channels not counted: at 8000 Hz, 640 decoded bytes give 640
        // * 1000 / 16000 = 40 ms.
        const uint64_t bytesPerSec = sampleRate_ < 1 ? 0 : static_cast<uint64_t>(sampleRate_) * 16 / 8;
        const uint64_t ms = bytesPerSec ? decoded.size * 1000 / bytesPerSec : 0;
        audioIntervalMs_ = static_cast<int>(ms);
        // The decoded length replaces the input duration and becomes the frame's duration.
        packet->duration = ms;
        haveOutput = true;
    }

    // A frame is produced even without decoder output. It is then marked empty but keeps the
    // timeline stamp and duration.
    auto frame = std::make_shared<Frame>();
    frame->duration = static_cast<double>(packet->duration);
    frame->internal = packet->internal;
    if (haveOutput) {
        frame->kind = decoded.kind;
        frame->pts = decoded.pts;
        frame->width = decoded.width;
        frame->height = decoded.height;
        frame->sampleRate = decoded.sampleRate;
        frame->channels = decoded.channels;
        frame->keyFrame = decoded.keyFrame;
        frame->data = copyBytes(decoded.data, decoded.size);
    }
    frame->empty = frame->data ? 0 : 1;
    out = std::move(frame);
    return 1;
}

void PlayChannel::videoDecodeLoop()
{
    toolkit::setThreadName(threadName("sv-dec-"));
    while (!videoStop_.load()) {
        FramePtr frame;
        const int got = decodeOne(videoq_, frame);
        if (got < 0)
            break;
        if (got == 0)
            continue;
        if (!frame->empty) {
            // After awaitKeyFrame, decoded pictures are dropped until a key picture arrives.
            if (dropUntilKeyPicture_.load()) {
                if (!frame->keyFrame)
                    continue;
                dropUntilKeyPicture_ = 0;
            }
            if (avSync_.load() && catchUp_.load() > 0) {
                const double diff = static_cast<double>(frame->internal) - extclk_.get();
                // A picture behind the external clock is dropped while more packets wait. NaN
                // differences and gaps of 10 s or more are ignored. For example, internal 3000
                // against a clock of 3200 gives -200, and the picture is dropped.
                if (!std::isnan(diff) && std::fabs(diff) < 10000.0 && diff < 0 && videoq_.count() > 0) {
                    ++earlyDrops_;
                    continue;
                }
            }
            // In low-latency mode every picture goes unpaced and catch-up stays on, whatever is
            // queued.
            if (lowLatency_.load()) {
                frame->paced = 0;
                catchUp_ = 1;
            } else {
                const int64_t queued = videoq_.durationMs();
                if (queued >= kMaxQueuedMs) {
                    ++earlyDrops_;
                    catchUp_ = 1;
                    continue;
                }
                if (queued >= kUnpacedQueuedMs) {
                    frame->paced = 0;
                    catchUp_ = 1;
                } else {
                    // Catch-up turns off again only once less than 2000 ms is queued.
                    catchUp_ = queued >= kCatchUpQueuedMs ? 1 : 0;
                }
            }
        }
        if (pictq_.peekWritable() < 0)
            break;
        pictq_.push(frame);
        kpiFrameQueueDepth(static_cast<uint32_t>(std::max(0, pictq_.remaining())),
                           static_cast<uint64_t>(Clock::nowMs()));
    }
}

void PlayChannel::audioDecodeLoop()
{
    toolkit::setThreadName(threadName("sv-adec-"));
    while (!audioStop_.load()) {
        FramePtr frame;
        const int got = decodeOne(audioq_, frame);
        if (got < 0)
            break;
        // A live stream with 10000 ms or more of audio queued drops it all, and the frame just
        // decoded, instead of playing behind.
        if (kind_ == kChannelLive && audioq_.durationMs() > kMaxQueuedMs - 1) {
            audioq_.flush();
            continue;
        }
        if (got == 0)
            continue;
        if (sampq_.peekWritable() < 0)
            break;
        sampq_.push(frame);
    }
}

// --- start and stop --------------------------------------------------------------------

void PlayChannel::openVideoInput()
{
    // Queued packets wait here until the decode thread starts.
    videoq_.start();
}

int PlayChannel::startVideo(int hwDecodeType, int keepNv12, int lowLatency)
{
    // Computed again in case setStreamInfo changed fps since the constructor.
    frameIntervalMs_ = fps_ > 0 ? 1000 / fps_ : 40;
    lowLatency_ = lowLatency ? 1 : 0;
    pictq_.init(&videoq_, 3);
    videoq_.start();
    hwDecodeType_ = hwDecodeType;
    keepNv12_ = keepNv12;
    videoStarted_ = true;
    // The threads start only after the fields above are set, since they read them without locks.
    videoDecodeThread_ = std::thread([this] { videoDecodeLoop(); });
    renderThread_ = std::thread([this] { renderLoop(); });
    kpiStart(0);
    return 0;
}

int PlayChannel::startAudio(const AudioCodecParams &params)
{
    audioCodec_ = params.codecType;
    sampleRate_ = params.sampleRate;
    audioChannels_ = params.channels;
    unsigned handle = 0;
    // A failure returns before any thread or queue state changes.
    const int code = TARVEL_CreateAudio(&params, &handle, true);
    if (code != 0)
        return code;
    audioDecoder_ = handle;
    audioIntervalMs_ = 40;
    // Clearing the stop flag lets a stopped audio start again; stopAudio's exchange then acts once
    // more.
    audioStop_ = 0;
    sampq_.init(&audioq_, 6);
    audioq_.start();
    audioRunning_ = true;
    audioDecodeThread_ = std::thread([this] { audioDecodeLoop(); });
    audioOutputThread_ = std::thread([this] { audioOutputLoop(); });
    recordAudioFormat();
    return 0;
}

bool PlayChannel::enterWork()
{
    std::lock_guard<std::mutex> lock(workMutex_);
    // No task enters once the video stops or the channel is closing. stopVideo sets videoStop_
    // under this mutex, so no task starts after it begins to wait.
    if (videoStop_.load() || closing_.load())
        return false;
    ++work_;
    return true;
}

void PlayChannel::leaveWork()
{
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        --work_;
    }
    workDone_.notify_all();
}

void PlayChannel::stopVideo()
{
    {
        std::unique_lock<std::mutex> lock(workMutex_);
        // exchange() makes the stop run once. Waiting for work_ to reach 0 lets a reopen under way
        // finish, callbacks included, before the threads go.
        if (videoStop_.exchange(1))
            return;
        workDone_.wait(lock, [this] { return work_ == 0; });
    }
    // The abort wakes a decode thread blocked in get(), and the joins come before the decoder is
    // released, because the decode thread uses it.
    videoq_.abort();
    videoq_.flush();
    pictq_.wake();
    if (videoDecodeThread_.joinable())
        videoDecodeThread_.join();
    if (renderThread_.joinable())
        renderThread_.join();
    if (videoDecoder_) {
        TARVEL_ReleaseVideo(videoDecoder_);
        videoDecoder_ = 0;
    }
    videoq_.flush();
    pictq_.releaseAll();
    // The decode thread has ended: no packet can reach the recorder any more, so the file
    // is finished here rather than left open by a close that forgot to stop it.
    stopRecorder();
    kpiClearTimers();
    // KPIs are delivered only for a video that was started.
    if (videoStarted_.load())
        deliverKpi();
    // A screenshot still pending ends here, before the handle it reports is cleared.
    uint64_t pendingShot = 0;
    {
        std::lock_guard<std::mutex> lock(shotMutex_);
        pendingShot = shotId_;
    }
    // claimScreenshot lets only one of the stop, the time-out and the conversion report a request.
    if (pendingShot && claimScreenshot(pendingShot))
        reportScreenshot(SDK_ERR_INVALID_HANDLE, nullptr, 0);
    // Cleared after the last report that carries the handle.
    mediaHandle_ = 0;
    dumpClose();
}

void PlayChannel::stopAudio()
{
    // Unlike stopVideo, this does not wait for work-pool tasks.
    if (audioStop_.exchange(1))
        return;
    audioq_.abort();
    audioq_.flush();
    sampq_.wake();
    if (audioDecodeThread_.joinable())
        audioDecodeThread_.join();
    if (audioOutputThread_.joinable())
        audioOutputThread_.join();
    if (audioDecoder_) {
        TARVEL_ReleaseAudio(audioDecoder_);
        audioDecoder_ = 0;
    }
    audioq_.flush();
    sampq_.releaseAll();
    audioRunning_ = false;
}

void PlayChannel::deliverKpi()
{
    PlayerPrivateCallbacks cbs;
    void *user;
    {
        std::lock_guard<std::mutex> lock(privateMutex_);
        // The table is copied under the lock and called outside it, so the callback may set the
        // private callbacks again.
        cbs = private_;
        user = privateUser_;
    }
    if (cbs.kpi) {
        const MediaKpiRecord record = kpiRecord();
        cbs.kpi(mediaHandle_.load(), &record, user);
    }
}

// --- controls --------------------------------------------------------------------------

void PlayChannel::setSpeed(float speed)
{
    // Setting the same speed changes nothing. A new speed drops both queues and waits for a key
    // frame.
    if (speed_.exchange(speed) == speed)
        return;
    needKeyFrame_ = 1;
    videoq_.flush();
    audioq_.flush();
}

void PlayChannel::setLowLatency(bool on)
{
    lowLatency_ = on ? 1 : 0;
    needKeyFrame_ = 1;
    videoq_.flush();
    audioq_.flush();
}

void PlayChannel::forceResetVideoDecoder(int hwDecodeType)
{
    // The same decoder type is ignored. forceReset_ is set last; the decode thread reads and
    // clears it when it next decodes video.
    if (hwDecodeType_.load() == hwDecodeType)
        return;
    hwDecodeType_ = hwDecodeType;
    needKeyFrame_ = 1;
    videoq_.flush();
    audioq_.flush();
    forceReset_ = 1;
}

void PlayChannel::awaitKeyFrame()
{
    // Unlike requireKeyFrame, this also flushes both queues and drops decoded pictures until a key
    // picture.
    needKeyFrame_ = 1;
    dropUntilKeyPicture_ = 1;
    videoq_.flush();
    audioq_.flush();
}

// --- reopen ----------------------------------------------------------------------------

int PlayChannel::reopenStream()
{
    return SDK_ERR_INTERNAL;
}

void PlayChannel::reopen()
{
    // The task holds only a weak pointer: a channel dropped before it runs makes it return at
    // once.
    std::weak_ptr<PlayChannel> weak = shared_from_this();
    toolkit::WorkThreadPool::Instance().async([weak] {
        auto self = weak.lock();
        if (!self || !self->enterWork())
            return;
        // Live streams drop what is queued. Playback keeps it and goes on from the queued
        // pictures.
        if (self->kind_ == kChannelLive) {
            self->videoq_.flush();
            self->audioq_.flush();
        }
        const int code = self->reopenStream();
        // A reopened stream continues the file without repeating what it already holds.
        self->setRecordResync(code == 0);
        // A close during the reopen suppresses the report. leaveWork below still runs, so
        // stopVideo's wait ends.
        if (self->closing_.load()) {
            // closed meanwhile: nothing to report
        } else if (code == 0) {
            InfoL << "Media: " << self->mediaHandle_.load() << " stream reopened";
            self->changeState(1u << 0 | 1u << 1 | 1u << 3, PLAYER_STATUS_WAITING);
        } else {
            WarnL << "Media: " << self->mediaHandle_.load() << " stream reopen failed: " << code;
            self->reportError(code);
        }
        self->leaveWork();
    });
}

}  // namespace media
