// media::PlayChannel: the player engine behind one media handle. It takes the packets its
// session routes to it (device SDK thread), decodes them on "sv-dec-<h>" and
// "sv-adec-<h>", and paces the frames onto the caller's callbacks on "sv-rnd-<h>" and
// "sv-aud-<h>" (strevo/render/PlayChannelRender.cpp).
//
// Thread rules:
// - Stream information (codecs, sizes, handles) is set by the opening thread before the
//   threads start; afterwards only the atomic fields change.
// - Flags and counters shared between the device SDK, decode, render and caller threads
//   are atomics; the clocks and queues lock themselves; the private callbacks and the
//   handle-change hooks have a mutex each. No lock of the channel is held while a caller
//   callback runs.
// - The services beside playing: the local screenshot (shotMutex_), the local recording
//   (recMutex_, also held while the recorder copies a packet) and the packet dump
//   (dumpMutex_) are leaf locks. The statistics counters are relaxed atomics: the inputs,
//   render and audio-output threads add, the render thread reads and resets them.
// - stopVideo/stopAudio join threads: never call them from the channel's own threads or
//   from its callbacks.
#pragma once

#include "include/StrevoDefine.h"
#include "strevo/player/ChannelInput.h"
#include "strevo/player/Clock.h"
#include "strevo/player/Frame.h"
#include "strevo/player/FrameQueue.h"
#include "strevo/player/MediaKpiCenter.h"
#include "strevo/player/PacketQueue.h"
#include "toolkit/Timer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace media {

class AVPacketInfoDump;

// Channel kinds of the session's lookups.
enum ChannelKind : int { kChannelAny = 0, kChannelLive = 1, kChannelPlayback = 2 };

// Frame type and codec numbering helpers (device and codec library numbers).
int codecOfFrameType(int frameType);
int rawFrameType(int frameType);
int videoCodecOfDevice(int deviceCodec);
int audioCodecOfDevice(int deviceCodec);
bool isVideoFrameType(int frameType);
bool isAudioFrameType(int frameType);

class PlayChannel : public MediaKpiCenter, public ChannelInput, public std::enable_shared_from_this<PlayChannel> {
public:
    using HandleHook = std::function<void(unsigned oldHandle, unsigned newHandle)>;

    explicit PlayChannel(int kind);
    ~PlayChannel() override;

    // Posts a stream reopen to the toolkit work pool (after the device SDK reconnected).
    virtual void reopen();
    // The kind's own reopen of its device streams; 5 here (no reopen).
    virtual int reopenStream();

    int kind() const { return kind_; }

    // --- set up by the opening thread before the threads start -----------------------
    // Copies the table; the state goes from -1 to 0 and is reported at once.
    void setCallbacks(const StrevoPlayerCallbacks *callbacks, void *user);
    void setAVSync(bool on) { avSync_ = on ? 1 : 0; }
    void setStreamInfo(unsigned loginHandle, int channel, int videoCodec, int fps, int width, int height,
                       int extra);
    void setMediaHandle(unsigned handle) { mediaHandle_ = handle; }
    unsigned mediaHandle() const { return mediaHandle_; }
    void setVideoHook(HandleHook hook);
    void setAudioHook(HandleHook hook);

    // --- inputs (device SDK thread) ---------------------------------------------------
    void inputVideo(const PacketPtr &packet) override;
    void inputAudio(const PacketPtr &packet) override;

    // --- threads -----------------------------------------------------------------------
    // Opens the video packet queue for input; startVideo does it too. Lets the route be
    // installed before the threads start without losing the first packets.
    void openVideoInput();
    int startVideo(int hwDecodeType, int keepNv12, int lowLatency);
    int startAudio(const AudioCodecParams &params);
    void stopVideo();
    void stopAudio();
    bool videoStopped() const { return videoStop_.load() != 0; }
    bool audioRunning() const { return audioRunning_.load(); }

    // 1 a frame, 0 none, -1 the queue was aborted. Decode threads only.
    int decodeOne(PacketQueue &queue, FramePtr &out);

    // --- pacing (render and audio-output threads; public for the pacing tests) ---------
    // Runs one refresh; lowers `remaining` (ms) to the time until the next frame is due.
    void videoRefresh(double &remaining);
    void audioRefresh(double &remaining);
    // The player side of a pause: clocks, timers and state.
    void pausePlayer(bool pause);

    // --- controls (caller threads) -----------------------------------------------------
    void setSpeed(float speed);  // the player side: next key frame awaited, queues flushed
    float speed() const { return speed_.load(); }
    void setFastPlaybackFilter(int frameType) { fastFilter_ = frameType; }
    void setLowLatency(bool on);
    void forceResetVideoDecoder(int hwDecodeType);
    void setMuted(bool muted) { muted_ = muted ? 1 : 0; }
    bool muted() const { return muted_.load() != 0; }
    void setPrivateCallbacks(const PlayerPrivateCallbacks *callbacks, void *user);
    // Waits for the next key frame and drops pictures decoded before it (after a reopen).
    void awaitKeyFrame();
    // Drops video and sound packets until the next key frame, keeping what is queued (a
    // playback stream resumed after a reconnect continues the queued pictures).
    void requireKeyFrame() { needKeyFrame_ = 1; }
    // Presentation stamp (ms) of the last video packet received; a playback reopen resumes
    // after it.
    uint64_t lastVideoPts() const { return lastVideoPts_.load(); }

    // --- local screenshot ----------------------------------------------------------------
    // Arms a screenshot of the next displayed picture: 0, or 19 while one is pending. The
    // result comes once through callback 5: the BMP (0), 20 for a picture without data, 6
    // when no picture came within 2 s, 10 when the video stops first.
    int localScreenshot();

    // --- local recording -----------------------------------------------------------------
    // 0 when already recording, else the recorder's creation code. The recorder is also
    // stopped (and the file finished) when the video stops. A file that could not be
    // written whole is deleted: by recordStop, which then returns SDK_ERR_MP4_WRITE, or
    // at the first failed write, which stops the recording and reports the code through
    // the error callback.
    int recordStart(const char *mp4Path);
    int recordStop();
    bool recording();

    // --- statistics and packet dump -------------------------------------------------------
    // Switches the once-a-second statistics report on or off and restarts its counters.
    void enableStatistics(bool on);
    bool statisticsOn() const { return statsOn_.load(std::memory_order_relaxed) != 0; }
    // The render thread's step: reports when switched on and a second has passed since the
    // last report. Public for the tests, which drive it with an injected clock.
    void statisticsTick();
    // 0, 16 (cannot open) or 17 (error while opening). Replaces any earlier dump.
    int dumpOpen(const char *path, int mode);
    void dumpClose();

    int state() const { return state_.load(); }
    unsigned loginHandle() const { return loginHandle_; }
    int channel() const { return channel_; }
    unsigned videoHandle() const { return videoHandle_.load(); }
    unsigned audioHandle() const { return audioHandle_.load(); }
    bool paused() const { return paused_.load() != 0; }

    // Test access to the queues.
    PacketQueue &videoPackets() { return videoq_; }
    PacketQueue &audioPackets() { return audioq_; }
    FrameQueue &videoFrames() { return pictq_; }
    FrameQueue &audioFrames() { return sampq_; }
    void markFirstPackets(bool video, bool audio);
    int lateDrops() const { return lateDrops_.load(); }
    int earlyDrops() const { return earlyDrops_.load(); }
    void setCatchUp(int v) { catchUp_ = v; }

protected:
    // Moves the state to `to` when it is one of `from` (a bit set of states 0..4), and
    // reports a change. Lock-free; callable from any thread.
    bool changeState(unsigned fromMask, int to);
    void reportError(int code);
    void callVideoHook(unsigned oldHandle, unsigned newHandle);
    void callAudioHook(unsigned oldHandle, unsigned newHandle);

    // Marks the channel as closing: a reopen that is under way reports nothing more.
    void markClosing() { closing_ = true; }

    const int kind_;
    std::atomic<bool> closing_{false};

    // Set before the threads start.
    unsigned loginHandle_ = 0;
    int channel_ = 0;
    int fps_ = 0;
    int width_ = 0;
    int height_ = 0;
    int extra_ = 0;
    StrevoPlayerCallbacks callbacks_{};
    void *user_ = nullptr;

    std::atomic<unsigned> mediaHandle_{0};
    std::atomic<unsigned> videoHandle_{0};
    std::atomic<unsigned> audioHandle_{0};

private:
    void videoDecodeLoop();
    void audioDecodeLoop();
    void renderLoop();
    void audioOutputLoop();
    void display(const FramePtr &frame);
    void deliver(const FramePtr &frame);
    void recreateAudioDecoder();
    void deliverKpi();

    // Local screenshot: the render thread takes the armed request; exactly one of the
    // conversion, the time-out and the video stop claims a request id and reports it.
    void takeScreenshot(const FramePtr &frame);
    bool claimScreenshot(uint64_t id);
    void reportScreenshot(int result, const uint8_t *bmp, uint64_t size);
    void convertScreenshot(uint64_t id, const FramePtr &frame);
    void onScreenshotTimeout(uint64_t id);

    // Local recording (decode threads; see recMutex_).
    void recordPacket(const AVRawPacket &raw, bool video);
    // Releases the recorder (recMutex_ held) and deletes a file it could not finish;
    // returns the release's code.
    int releaseRecorder_l();
    void recordAudioFormat();
    void setRecordResync(bool on);
    void stopRecorder();

    void dumpPacket(const PacketPtr &packet);
    std::string threadName(const char *prefix) const;

    // Codec state: the video one belongs to the video decode thread, the audio one to the
    // audio decode thread, once started (the starters set them before the threads run).
    // The codec numbers and the audio format are atomics: the statistics report and the
    // recorder read them from other threads.
    std::atomic<int> videoCodec_{0};
    unsigned videoDecoder_ = 0;
    std::atomic<int> audioCodec_{0};
    std::atomic<int> sampleRate_{0};
    std::atomic<int> audioChannels_{1};
    unsigned audioDecoder_ = 0;

    // Input state: the device SDK thread of the login only.
    uint64_t firstVideoStamp_ = 0;
    bool haveFirstVideoStamp_ = false;
    uint64_t prevVideoPts_ = 0;
    uint64_t prevVideoInternal_ = 0;
    bool haveVideoPrev_ = false;
    uint64_t firstAudioStamp_ = 0;
    bool haveFirstAudioStamp_ = false;
    uint64_t prevAudioPts_ = 0;
    uint64_t prevAudioInternal_ = 0;
    bool haveAudioPrev_ = false;

    // Shared flags and counters.
    std::atomic<int> frameIntervalMs_{40};
    std::atomic<int> audioIntervalMs_{40};
    std::atomic<uint64_t> lastVideoPts_{0};
    std::atomic<int> firstVideoPacket_{0};
    std::atomic<int> firstAudioPacket_{0};
    std::atomic<float> speed_{1.0f};
    std::atomic<float> videoSpeedInEffect_{1.0f};  // render thread's view
    std::atomic<float> audioSpeedInEffect_{1.0f};  // audio-output thread's view
    std::atomic<int> muted_{1};
    std::atomic<double> frameTimer_{0.0};
    std::atomic<double> audioTimer_{0.0};
    std::atomic<int> paused_{0};
    std::atomic<int> state_{PLAYER_STATUS_CREATED};
    std::atomic<uint64_t> playedMs_{0};
    std::atomic<int> lastError_{0};
    std::atomic<int> hwDecodeType_{0};
    std::atomic<int> keepNv12_{0};
    std::atomic<int> needKeyFrame_{1};
    std::atomic<int> dropUntilKeyPicture_{0};
    std::atomic<int> forceReset_{0};
    std::atomic<int> fastFilter_{0};
    std::atomic<int> lowLatency_{0};
    std::atomic<int> catchUp_{0};
    std::atomic<int> earlyDrops_{0};
    std::atomic<int> lateDrops_{0};
    std::atomic<int> avSync_{0};
    std::atomic<int> videoStop_{0};
    std::atomic<int> audioStop_{0};
    std::atomic<bool> videoStarted_{false};
    std::atomic<bool> audioRunning_{false};

    // Render-thread only.
    double lastNewPictureMs_;
    double lastProgressMs_;

    PacketQueue videoq_;
    PacketQueue audioq_;
    FrameQueue pictq_;
    FrameQueue sampq_;
    Clock audclk_;
    Clock vidclk_;
    Clock extclk_;

    // Joined by stopVideo/stopAudio, which the caller's threads run.
    std::thread videoDecodeThread_;
    std::thread renderThread_;
    std::thread audioDecodeThread_;
    std::thread audioOutputThread_;

    std::mutex privateMutex_;
    // guarded by privateMutex_
    PlayerPrivateCallbacks private_{};
    void *privateUser_ = nullptr;

    // Work-pool tasks (reopens) that may still call back; stopVideo waits for them so no
    // callback follows a close. Never held while a callback runs.
    bool enterWork();
    void leaveWork();
    std::mutex workMutex_;
    std::condition_variable workDone_;
    int work_ = 0;  // guarded by workMutex_

    std::mutex hookMutex_;  // held while a hook runs; taken before the session's locks
    // guarded by hookMutex_
    HandleHook videoHook_;
    HandleHook audioHook_;

    // Screenshot: shotArmed_ is the render thread's lock-free test for an armed request.
    std::atomic<int> shotArmed_{0};
    std::mutex shotMutex_;
    // guarded by shotMutex_
    int shotPending_ = 0;     // 0 idle, 1 armed, 2 taken (until its report returns)
    uint64_t shotId_ = 0;     // the request that may still be claimed; 0 once claimed
    uint64_t shotSerial_ = 0;
    std::shared_ptr<toolkit::Timer> shotTimer_;

    // Recording: recActive_ lets the decode threads skip the lock while not recording.
    std::atomic<bool> recActive_{false};
    std::mutex recMutex_;
    // guarded by recMutex_
    unsigned recorder_ = 0;
    std::string recPath_;
    int64_t recLastPts_ = 0;
    int recSpeed_ = 1;      // the speed the file goes by (it keeps the last whole one)
    int recLastSpeed_ = 1;  // ... when the last counted picture was written
    int64_t recLengthMs_ = 0;
    int recResync_ = 0;

    // Statistics (relaxed atomics; see the thread rules at the top).
    std::atomic<int> statsOn_{0};
    std::atomic<uint64_t> statsOnAt_{0};
    std::atomic<uint64_t> statsLastReport_{0};
    std::atomic<uint64_t> statsWindowStart_{0};
    std::atomic<uint64_t> periodPictures_{0};
    std::atomic<uint64_t> periodVideoPackets_{0};
    std::atomic<uint64_t> periodVideoBytes_{0};
    std::atomic<uint64_t> periodAudioBlocks_{0};
    std::atomic<uint64_t> periodAudioPackets_{0};
    std::atomic<uint64_t> periodAudioBytes_{0};
    std::atomic<uint64_t> totalPictures_{0};
    std::atomic<uint64_t> totalVideoPackets_{0};
    std::atomic<uint64_t> windowVideoBytes_{0};
    std::atomic<uint64_t> windowAudioBytes_{0};
    std::atomic<float> windowVideoKbps_{0.0f};
    std::atomic<float> windowAudioKbps_{0.0f};

    // Packet dump: dumpActive_ lets the inputs skip the lock while there is no dump.
    std::atomic<bool> dumpActive_{false};
    std::mutex dumpMutex_;
    std::unique_ptr<AVPacketInfoDump> dump_;  // guarded by dumpMutex_
};

}  // namespace media
