// media::StreamingChannel: a short-lived live stream that turns its first key frame into
// a JPEG or PNG image and goes away (Strevo_LocalStreamingScreenshot).
//
// One request, one report: the key-frame path (device SDK thread), the time-out (event
// poller thread) and the session's logout race for the request; whichever claims its id
// first reports, the others do nothing. The report goes through the result function,
// which the session set up to deliver to the caller on the work pool.
//
// Thread rules: the stream description and the result function are set by the opening
// thread before the session enters the channel into its tables, which is what makes the
// device SDK thread see them. The decoder belongs to the one key-frame path that claimed
// the request. timerMutex_ guards the time-out timer (a leaf lock); nothing is held while
// the result function runs.
#pragma once

#include "include/StrevoDefine.h"
#include "include/quorral.h"
#include "strevo/player/ChannelInput.h"
#include "toolkit/Timer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace media {

class StreamingChannel : public ChannelInput, public std::enable_shared_from_this<StreamingChannel> {
public:
    // image and size: the encoded image, borrowed for the call; null and 0 unless result
    // is 0.
    using ResultFunction = std::function<void(unsigned streamHandle, int channel, const char *image, uint64_t size,
                                              AVImageFmtType format, SdkErrorCode result)>;

    StreamingChannel(uint64_t requestId, AVImageFmtType format);
    // Cancels the time-out, closes the device stream when open and releases the decoder.
    ~StreamingChannel() override;

    // Opens the live stream of the channel; the device SDK's code.
    int open(unsigned loginHandle, int channel, int streamType, QuorralDataCallback data, void *dataUser);
    // Arms the request: from here on the first key frame or the time-out reports it.
    void arm(ResultFunction result);
    // Starts the one-shot time-out (on the toolkit event-poller pool).
    void startTimer(int timeoutSec);
    // Ends a request that is still unclaimed with `code` and no image (the time-out, a
    // logout). False when another side has claimed it already.
    bool finish(SdkErrorCode code);

    void inputVideo(const PacketPtr &packet) override;
    void inputAudio(const PacketPtr &) override {}

    uint64_t requestId() const { return requestId_; }
    unsigned streamHandle() const { return streamHandle_; }
    int channel() const { return channel_; }

private:
    bool claim();
    void cancelTimer();
    void report(const char *image, uint64_t size, SdkErrorCode result);
    // Decodes the key frame and encodes the image; reports either way.
    void convert(const PacketPtr &packet);

    const uint64_t requestId_;

    // Set by the opening thread before the channel is published.
    unsigned streamHandle_ = 0;
    int channel_ = 0;
    int fps_ = 0;
    int width_ = 0;
    int height_ = 0;
    int extra_ = 0;
    const AVImageFmtType format_;
    ResultFunction result_;

    // The claiming key-frame path only (and the destructor).
    unsigned decoder_ = 0;

    // 1 while the request may still be claimed.
    std::atomic<int> waiting_{0};

    std::mutex timerMutex_;
    std::shared_ptr<toolkit::Timer> timer_;  // guarded by timerMutex_
};

}  // namespace media
