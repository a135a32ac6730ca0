// The services of a PlayChannel beside playing: the local screenshot, the local recording
// into an MP4 file, the once-a-second statistics report and the packet dump.
#include "strevo/player/AVPacketInfoDump.h"
#include "strevo/player/PlayChannel.h"

#include "include/TarvelApi.h"
#include "toolkit/Clock.h"
#include "toolkit/EventPollerPool.h"
#include "toolkit/Logger.h"
#include "toolkit/WorkThreadPool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

namespace media {

namespace {

constexpr int kScreenshotTimeoutMs = 2000;
constexpr uint64_t kStatisticsPeriodMs = 1000;
constexpr uint64_t kStatisticsWindowMs = 9999;  // a longer window restarts
constexpr int kBmpHeaderBytes = 54;

uint64_t steadyMs()
{
    return toolkit::getCurrentMillisecond(false);
}

// How long a local screenshot waits for the next displayed picture and its conversion.
// STREVO_SCREENSHOT_TIMEOUT_MS (1 to 3,600,000 ms) replaces the 2 s, read per request: a
// test on a loaded machine under a sanitizer lengthens it, where the render and the
// conversion of one picture can take longer than the product's bound.
int screenshotTimeoutMs()
{
    const char *text = std::getenv("STREVO_SCREENSHOT_TIMEOUT_MS");
    if (!text || !*text)
        return kScreenshotTimeoutMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    return *end == '\0' && ms > 0 && ms <= 3600000 ? static_cast<int>(ms) : kScreenshotTimeoutMs;
}

}  // namespace

// --- local screenshot --------------------------------------------------------------------
//
// A request gets an id. The render thread arms the conversion of the next displayed
// picture with that id; the conversion (work pool), the 2 s time-out (event poller) and
// the video stop each try to claim the id, and only the one that claims it reports. The
// request stays pending, refusing new ones with 19, until that report has returned, so a
// late result can neither report twice nor end a newer request.

int PlayChannel::localScreenshot()
{
    uint64_t id;
    std::shared_ptr<toolkit::Timer> stale;
    {
        std::lock_guard<std::mutex> lock(shotMutex_);
        if (shotPending_ != 0)
            return SDK_ERR_REPEATED;
        if (videoStop_.load())
            return SDK_ERR_INVALID_HANDLE;
        id = ++shotSerial_;
        shotPending_ = 1;
        shotId_ = id;
        stale = std::move(shotTimer_);
        shotArmed_.store(1);
    }
    std::weak_ptr<PlayChannel> weak = weak_from_this();
    auto timer = std::make_shared<toolkit::Timer>(
        static_cast<float>(screenshotTimeoutMs()) / 1000.0f,
        [weak, id] {
            if (auto self = weak.lock())
                self->onScreenshotTimeout(id);
            return false;
        },
        toolkit::EventPollerPool::Instance().getPoller(false));
    std::lock_guard<std::mutex> lock(shotMutex_);
    if (shotId_ == id)
        shotTimer_ = std::move(timer);
    return 0;
}

bool PlayChannel::claimScreenshot(uint64_t id)
{
    std::shared_ptr<toolkit::Timer> timer;
    {
        std::lock_guard<std::mutex> lock(shotMutex_);
        if (id == 0 || shotId_ != id)
            return false;
        shotId_ = 0;
        shotArmed_.store(0);
        timer = std::move(shotTimer_);
    }
    // The timer ends outside the lock (its callback takes the lock).
    return true;
}

void PlayChannel::reportScreenshot(int result, const uint8_t *bmp, uint64_t size)
{
    if (callbacks_.screenshot)
        callbacks_.screenshot(result, mediaHandle_.load(), toolkit::getCurrentMillisecond(true), bmp, size, user_);
    std::lock_guard<std::mutex> lock(shotMutex_);
    shotPending_ = 0;
}

void PlayChannel::takeScreenshot(const FramePtr &frame)
{
    if (!shotArmed_.load(std::memory_order_relaxed))
        return;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(shotMutex_);
        shotArmed_.store(0);
        if (shotPending_ != 1 || shotId_ == 0)
            return;
        shotPending_ = 2;
        id = shotId_;
    }
    std::weak_ptr<PlayChannel> weak = weak_from_this();
    toolkit::WorkThreadPool::Instance().async([weak, id, frame] {
        auto self = weak.lock();
        if (!self || !self->enterWork())
            return;
        self->convertScreenshot(id, frame);
        self->leaveWork();
    });
}

void PlayChannel::convertScreenshot(uint64_t id, const FramePtr &frame)
{
    const int w = frame ? frame->width : 0;
    const int h = frame ? frame->height : 0;
    if (!frame || !frame->data || frame->size() == 0 || w <= 0 || h <= 0 ||
        frame->size() < static_cast<uint64_t>(w) * h * 3 / 2) {
        if (claimScreenshot(id))
            reportScreenshot(SDK_ERR_SCREENSHOT_FAILED, nullptr, 0);
        return;
    }
    // The codec library pads every BMP row to 4 bytes.
    const uint64_t stride = (static_cast<uint64_t>(w) * 3 + 3) & ~uint64_t(3);
    const uint64_t size = stride * static_cast<uint64_t>(h) + kBmpHeaderBytes;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
        if (claimScreenshot(id))
            reportScreenshot(SDK_ERR_ALLOC_FAILED, nullptr, 0);
        return;
    }
    std::memset(buffer.get(), 0, size);
    BmpBuffer bmp{buffer.get(), size};
    const int code =
        CODEC_UTIL_YUV420ToBMP(reinterpret_cast<const unsigned char *>(frame->data->data()), w, h, &bmp);
    if (!claimScreenshot(id))
        return;  // the time-out or the video stop has reported this request
    if (code == 0)
        reportScreenshot(0, buffer.get(), bmp.capacity);
    else
        reportScreenshot(code, nullptr, 0);
}

void PlayChannel::onScreenshotTimeout(uint64_t id)
{
    if (!enterWork())
        return;
    if (claimScreenshot(id)) {
        WarnL << "Media: " << mediaHandle_.load() << " screenshot timed out";
        reportScreenshot(SDK_ERR_TIMEOUT, nullptr, 0);
    }
    leaveWork();
}

// --- local recording ---------------------------------------------------------------------

int PlayChannel::recordStart(const char *mp4Path)
{
    std::lock_guard<std::mutex> lock(recMutex_);
    if (recorder_)
        return 0;
    if (videoStop_.load())
        return SDK_ERR_INVALID_HANDLE;
    recLastPts_ = 0;
    recSpeed_ = 1;
    recLastSpeed_ = 1;
    recLengthMs_ = 0;
    recResync_ = 0;
    unsigned handle = 0;
    const int code = TARVEL_Mp4CreateEncoder(mp4Path, &handle);
    if (code != 0) {
        WarnL << "Media: " << mediaHandle_.load() << " local recording not started: " << code;
        return code;
    }
    const VideoCodecParams video{videoCodec_.load(), width_, height_, fps_, extra_, 0};
    TARVEL_Mp4InitVideoParams(handle, &video);
    const AudioCodecParams audio{audioCodec_.load(), sampleRate_.load(), audioChannels_.load()};
    TARVEL_Mp4InitAudioParams(handle, &audio);
    recorder_ = handle;
    recPath_ = mp4Path;
    recActive_ = true;
    InfoL << "Media: " << mediaHandle_.load() << " local recording to " << mp4Path;
    return 0;
}

int PlayChannel::releaseRecorder_l()
{
    const int code = TARVEL_Mp4ReleaseEncoder(recorder_);
    recorder_ = 0;
    recActive_ = false;
    if (code == SDK_ERR_MP4_WRITE) {
        // Without its index the file plays nowhere, and on a full disk its space is what
        // is missing. Only a regular file is removed (the path may name a device).
        struct stat st {};
        const bool regular = ::lstat(recPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (regular && ::unlink(recPath_.c_str()) != 0) {
            WarnL << "Media: " << mediaHandle_.load() << " incomplete recording " << recPath_
                  << " not deleted: " << std::strerror(errno);
        } else {
            WarnL << "Media: " << mediaHandle_.load() << " local recording " << recPath_
                  << " could not be written and is deleted";
        }
    } else {
        InfoL << "Media: " << mediaHandle_.load() << " local recording stopped";
    }
    recPath_.clear();
    return code;
}

int PlayChannel::recordStop()
{
    std::lock_guard<std::mutex> lock(recMutex_);
    if (!recorder_)
        return 0;
    return releaseRecorder_l() == SDK_ERR_MP4_WRITE ? SDK_ERR_MP4_WRITE : 0;
}

bool PlayChannel::recording()
{
    std::lock_guard<std::mutex> lock(recMutex_);
    return recorder_ != 0;
}

void PlayChannel::stopRecorder()
{
    recordStop();
}

void PlayChannel::recordAudioFormat()
{
    std::lock_guard<std::mutex> lock(recMutex_);
    if (!recorder_)
        return;
    const AudioCodecParams audio{audioCodec_.load(), sampleRate_.load(), audioChannels_.load()};
    TARVEL_Mp4ResetAudioParams(recorder_, &audio);
}

void PlayChannel::setRecordResync(bool on)
{
    std::lock_guard<std::mutex> lock(recMutex_);
    if (recorder_)
        recResync_ = on ? 1 : 0;
}

void PlayChannel::recordPacket(const AVRawPacket &raw, bool video)
{
    if (!recActive_.load(std::memory_order_relaxed))
        return;
    if (!video && muted_.load())
        return;
    const int64_t pts = static_cast<int64_t>(raw.pts);
    int64_t length = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(recMutex_);
        if (!recorder_)
            return;
        if (recResync_) {
            // After a reopen: nothing the file may already hold.
            if (!video || pts <= recLastPts_)
                return;
            recResync_ = 0;
        }
        const int speed = static_cast<int>(speed_.load());
        TARVEL_Mp4SetAVSpeed(recorder_, speed);
        if (speed > 0)
            recSpeed_ = speed;
        const int code = TARVEL_Mp4Encode(recorder_, &raw);
        if (code == SDK_ERR_MP4_WRITE) {
            // The first lost write ends the recording; the caller hears it once, below.
            releaseRecorder_l();
            failed = true;
        } else if (code != 0 || !video) {
            return;
        } else {
            // Counted as the file times it: a step at another speed or one that does not
            // move forward takes 10 ms, a gap of more than a second at speeds 1 and 2 (a
            // stalled link) is cut to that step, the rest is divided by the speed.
            if (recLastPts_ > 0) {
                const int64_t gap = pts - recLastPts_;
                int64_t step = 0;
                if (recSpeed_ == recLastSpeed_ && gap > 0 && !(recSpeed_ < 3 && gap > 1000))
                    step = gap / recSpeed_;
                recLengthMs_ += std::max<int64_t>(step, 10);
            }
            recLastPts_ = pts;
            recLastSpeed_ = recSpeed_;
            length = recLengthMs_;
        }
    }
    if (failed) {
        // Not through reportError: every failed recording is news, also a repeated one.
        if (callbacks_.error)
            callbacks_.error(mediaHandle_.load(), SDK_ERR_MP4_WRITE, user_);
        return;
    }
    if (callbacks_.recordProgress)
        callbacks_.recordProgress(mediaHandle_.load(), static_cast<uint64_t>(std::max<int64_t>(0, length)), user_);
}

// --- statistics --------------------------------------------------------------------------

void PlayChannel::enableStatistics(bool on)
{
    const uint64_t now = steadyMs();
    const auto relaxed = std::memory_order_relaxed;
    statsOnAt_.store(now, relaxed);
    statsLastReport_.store(now, relaxed);
    totalPictures_.store(0, relaxed);
    totalVideoPackets_.store(0, relaxed);
    windowVideoBytes_.store(0, relaxed);
    windowAudioBytes_.store(0, relaxed);
    periodPictures_.store(0, relaxed);
    periodVideoPackets_.store(0, relaxed);
    periodVideoBytes_.store(0, relaxed);
    periodAudioBlocks_.store(0, relaxed);
    periodAudioPackets_.store(0, relaxed);
    periodAudioBytes_.store(0, relaxed);
    statsOn_.store(on ? 1 : 0);
}

void PlayChannel::statisticsTick()
{
    if (!statsOn_.load(std::memory_order_relaxed))
        return;
    const auto relaxed = std::memory_order_relaxed;
    const uint64_t now = steadyMs();
    const uint64_t last = statsLastReport_.load(relaxed);
    if (now < last || now - last < kStatisticsPeriodMs)
        return;

    PlayerAVStatistics st{};
    const uint64_t onAt = statsOnAt_.load(relaxed);
    st.seconds = now > onAt ? (now - onAt) / 1000 : 0;
    st.videoCodec = videoCodec_.load();
    st.fps = fps_;
    st.extra = extra_;
    st.width = width_;
    st.height = height_;
    st.audioCodec = audioCodec_.load();
    st.audioChannels = audioChannels_.load();
    st.sampleRate = sampleRate_.load();
    // Taking and clearing each counter in one step keeps what the other threads add
    // meanwhile for the next period.
    st.picturesDisplayed = static_cast<uint32_t>(periodPictures_.exchange(0, relaxed));
    st.videoPackets = static_cast<uint32_t>(periodVideoPackets_.exchange(0, relaxed));
    st.audioBlocksPlayed = static_cast<uint32_t>(periodAudioBlocks_.exchange(0, relaxed));
    st.audioPackets = static_cast<uint32_t>(periodAudioPackets_.exchange(0, relaxed));
    const uint64_t videoBytes = periodVideoBytes_.exchange(0, relaxed);
    const uint64_t audioBytes = periodAudioBytes_.exchange(0, relaxed);
    if (st.seconds > 0) {
        st.picturesPerSec = static_cast<float>(static_cast<double>(totalPictures_.load(relaxed)) / st.seconds);
        st.videoPacketsPerSec =
            static_cast<float>(static_cast<double>(totalVideoPackets_.load(relaxed)) / st.seconds);
    }
    st.queuedVideoSec = static_cast<double>(videoq_.durationMs()) / 1000.0;
    st.queuedAudioSec = static_cast<double>(audioq_.durationMs()) / 1000.0;
    st.videoKbits = static_cast<float>(static_cast<double>(videoBytes) * 8.0 / 1000.0);
    st.audioKbits = static_cast<float>(static_cast<double>(audioBytes) * 8.0 / 1000.0);

    const uint64_t windowStart = statsWindowStart_.load(relaxed);
    const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(windowStart);
    float videoAvg = 0.0f;
    float audioAvg = 0.0f;
    if (elapsed != 0) {
        const double secs = static_cast<double>(elapsed) / 1000.0;
        videoAvg = static_cast<float>(static_cast<double>(windowVideoBytes_.load(relaxed)) * 8.0 / 1000.0 / secs);
        audioAvg = static_cast<float>(static_cast<double>(windowAudioBytes_.load(relaxed)) * 8.0 / 1000.0 / secs);
        videoAvg = std::max(0.0f, videoAvg);
        audioAvg = std::max(0.0f, audioAvg);
    }
    if (elapsed > static_cast<int64_t>(kStatisticsWindowMs)) {
        statsWindowStart_.store(now, relaxed);
        windowVideoBytes_.store(0, relaxed);
        windowAudioBytes_.store(0, relaxed);
    }
    windowVideoKbps_.store(videoAvg, relaxed);
    windowAudioKbps_.store(audioAvg, relaxed);
    st.videoKbps = videoAvg;
    st.audioKbps = audioAvg;

    PlayerPrivateCallbacks cbs;
    void *user;
    {
        std::lock_guard<std::mutex> lock(privateMutex_);
        cbs = private_;
        user = privateUser_;
    }
    if (cbs.statistics)
        cbs.statistics(mediaHandle_.load(), &st, user);
    statsLastReport_.store(now, relaxed);
}

// --- packet dump -------------------------------------------------------------------------

int PlayChannel::dumpOpen(const char *path, int mode)
{
    std::unique_ptr<AVPacketInfoDump> dump(new (std::nothrow) AVPacketInfoDump(mode));
    if (!dump)
        return SDK_ERR_ALLOC_FAILED;
    const int code = path ? dump->open(path) : SDK_ERR_NOT_ALLOWED;
    {
        std::lock_guard<std::mutex> lock(dumpMutex_);
        dump_.swap(dump);
        dumpActive_ = code == 0;
    }
    // The replaced dump closes its file here, outside the lock.
    return code;
}

void PlayChannel::dumpClose()
{
    std::lock_guard<std::mutex> lock(dumpMutex_);
    dumpActive_ = false;
    if (dump_)
        dump_->close();
}

void PlayChannel::dumpPacket(const PacketPtr &packet)
{
    if (!dumpActive_.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(dumpMutex_);
    if (dump_)
        dump_->dump(packet);
}

}  // namespace media
