// codec::Mp4EncImpl: the MP4 recorder behind an MP4 handle.
//
// The caller's thread (encode, speed, parameters; always under the Mp4Encoder wrapper's
// mutex) gates on the first key frame, sets up the tracks, rebases video time stamps and
// copies each packet into a queue. One writer thread per recorder takes the queue in
// order, decodes audio, fills silence, cuts the PCM into AAC input frames and stamps
// them, and writes the video through the muxer. The AAC encoder, by far the costliest
// step, runs on a second thread of the recorder ("mp4 aac") that takes the stamped frames
// in order and writes the AAC frames, so encoding overlaps the video muxing. Every
// decision (silence, time stamps) stays on the writer, so the samples in the file are the
// same as with one thread; only how the two tracks' chunks interleave depends on timing.
//
// The queue is bounded by bytes (the buffers' capacity, which is what the queued units
// hold): encode waits for room rather than dropping anything, so input faster than the
// writer (a download conversion) cannot pile up in memory. The bound is far above what a
// live stream keeps queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/AVCodecInterface.h"
#include "tarvel/GrowBuffer.h"
#include "tarvel/mp4/NalUnits.h"

struct SwrContext;
struct sonicStreamStruct;

namespace codec {

class ByteRing;
class Mp4Muxer;
class Mp4Track;
class PcmToAac;

// The device's audio format as of one queued audio unit. A new one is published by
// every parameter call; `revision` changes only when the decoder must be rebuilt.
struct Mp4AudioFormat {
    AudioCodecParams params{};
    bool resample = false;  // convert back to the initial rate before the AAC encoder
    int64_t bytesPerMs = 16;
    uint64_t revision = 0;
};

// One AAC input frame cut by the writer: interleaved 16-bit PCM of the chain's format and
// the AAC time stamp it will carry (ms).
struct Mp4AacInput {
    int64_t timestamp = 0;
    std::vector<uint8_t> pcm;
};

// One queued unit. frameType is the packet's NetFrameType, or 7 for AAC the recorder
// made itself.
struct Mp4Packet {
    int32_t frameType = 0;
    uint64_t timestamp = 0;  // ms
    int32_t speed = 1;
    std::vector<uint8_t> payload;
    std::shared_ptr<const Mp4AudioFormat> format;  // audio units: the format they came in
};

class Mp4EncImpl : public AVCodecInterface, public std::enable_shared_from_this<Mp4EncImpl> {
public:
    // Default bound of the queue: 32 MiB holds over 15 s of a 16 Mbit/s stream, so a
    // live recording never waits even through a long disk stall.
    static constexpr size_t kDefaultQueueLimit = 32u << 20;
    // AAC input frames the writer may run ahead of the encoder thread: 2 s of audio at
    // 8000 Hz mono, so the two tracks stay close together in the file.
    static constexpr size_t kAacQueueFrames = 16;

    // `muxer` replaces the libavformat writer (tests inject faults through it).
    explicit Mp4EncImpl(std::shared_ptr<Mp4Muxer> muxer = nullptr);
    ~Mp4EncImpl() override;

    // Creates the file: 0, 7 for an empty path, 17 when it cannot be opened.
    int open(const std::string &path);
    // Video parameters (first call only) or initial audio parameters. Always 0.
    int init(const CodecInitParams &params) override;
    // Drains the queue, joins the writer, frees the audio side. 0. The file is finished
    // when the recorder (and with it the muxer) is destroyed.
    int release() override;
    // After release(): writes the trailer and closes the file. 0, or
    // SDK_ERR_MP4_WRITE when a sample, the trailer or the close failed (disk full).
    int finishFile();
    // 0 queued or ignored, 210 no key frame yet, 213 key frame without parameter sets,
    // 201 track set-up failed, SDK_ERR_MP4_WRITE once a write to the file has failed
    // (nothing is queued from then on). `out` is not used.
    int encode(const AVRawPacket &in, AVRawPacket &out) override;
    void resetAudioParams(const AudioCodecParams &params);
    void setSpeed(int speed);

    // For tests: change the queue bound (before the first packet) and read the most
    // bytes ever queued at once.
    void setQueueLimit(size_t bytes);
    size_t peakQueuedBytes() const;

private:
    enum : int32_t { kQueueVideo = 1, kQueueAudio = 2 };

    int initTrack(const AVRawPacket &in);
    int64_t videoTimestamp_l(int64_t dts, int speed);
    // Waits for room for `bytes`, then queues; returns with the queue mutex released.
    void enqueue(int32_t kind, std::shared_ptr<Mp4Packet> packet);
    std::shared_ptr<Mp4Packet> takeSpare();
    void recycle(std::shared_ptr<Mp4Packet> packet);

    void writerLoop();
    void encoderLoop();
    // Writer, no lock held: hands the frames cut so far to the encoder thread, waiting
    // for room.
    void submitAacInput();
    void process(int32_t kind, const std::shared_ptr<Mp4Packet> &packet);
    void writeAVPacket(const Mp4Packet &packet);
    // Writer or encoder thread, after a write: sets writeFailed_ when the muxer failed one.
    void noteWriteError();
    void fillSilence(int64_t videoTs, int speed);

    // Audio side (decoder mutex held).
    bool normalise(const AudioCodecParams &in, AudioCodecParams &stored);
    void publishFormat_l(const AudioCodecParams &params, bool rebuildDecoder);
    void rebuildDecoder_l(const AudioCodecParams &params);
    void buildChain();
    void transcode_l(const uint8_t *pcm, size_t bytes, int speed);
    void resampleIntoRing_l(const int16_t *samples, int frames);
    void fillMuteData_l(int64_t ms);
    void releaseAudio();

    std::string path_;
    // Set by whichever thread first sees the muxer fail a write (disk full, I/O error);
    // from then on encode refuses packets and the threads drop what is still queued, so
    // a recording ends at its first lost write instead of going on with holes.
    std::atomic<bool> writeFailed_{false};
    // Caller's thread until the threads start; then the writer (video) and the encoder
    // thread (AAC) write under muxMutex_.
    std::shared_ptr<Mp4Muxer> muxer_;
    std::mutex muxMutex_;

    // Caller's thread only (under the wrapper's mutex).
    VideoCodecParams videoParams_{};
    bool videoParamsSet_ = false;
    int32_t speed_ = 1;
    bool tracksReady_ = false;
    std::shared_ptr<Mp4Track> videoTrack_;
    std::vector<NalUnit> keyUnits_;
    bool writerStarted_ = false;
    bool encoderStarted_ = false;

    // guarded by queueMutex_
    mutable std::mutex queueMutex_;
    std::condition_variable queueCond_;  // writer: work or stop
    std::condition_variable roomCond_;   // caller: room in the queue
    std::deque<int32_t> order_;
    std::deque<std::shared_ptr<Mp4Packet>> videoQueue_;
    std::deque<std::shared_ptr<Mp4Packet>> audioQueue_;
    size_t queuedBytes_ = 0;
    size_t peakQueuedBytes_ = 0;
    size_t queueLimit_ = kDefaultQueueLimit;
    // Written units come back here for reuse: their buffers keep their capacity, so a
    // long recording does not allocate (and fault in) fresh memory for every picture.
    // Holds at most a quarter of the queue bound's worth of capacity.
    std::vector<std::shared_ptr<Mp4Packet>> spare_;
    size_t spareBytes_ = 0;
    bool running_ = false;
    int32_t lastSpeed_ = 1;
    int64_t firstVideo_ = -1;
    int64_t lastDts_ = 0;
    int64_t lastOutput_ = 0;

    std::thread writer_;

    // guarded by aacMutex_: the writer's hand-off to the encoder thread
    std::mutex aacMutex_;
    std::condition_variable aacCond_;      // encoder thread: work or stop
    std::condition_variable aacRoomCond_;  // writer: room in the hand-off
    std::deque<Mp4AacInput> aacQueue_;
    bool encoderRunning_ = false;

    std::thread encoder_;

    // Writer thread only (after the start).
    int32_t flags_ = 0;  // 0x1 video written, 0x10 audio seen
    int64_t lastVideoWritten_ = -1;  // output time stamp of the last video unit written, ms
    std::vector<NalUnit> writerUnits_;
    std::vector<Mp4AacInput> pendingAac_;  // cut under decoderMutex_, submitted after it

    // guarded by decoderMutex_. The parameter calls only publish a new format; the
    // writer rebuilds the decoder when it reaches the first unit queued under it, so
    // units already queued are still decoded as what they are.
    std::mutex decoderMutex_;
    std::shared_ptr<AVCodecInterface> decoder_;
    uint64_t decoderRevision_ = 0;
    std::shared_ptr<const Mp4AudioFormat> format_;
    // The writer's: format of the last audio unit it handled (silence follows it).
    std::shared_ptr<const Mp4AudioFormat> activeFormat_;
    AudioCodecParams initialAudio_{0, 8000, 1};
    AudioCodecParams currentAudio_{0, 8000, 1};
    bool audioParamsSet_ = false;
    bool audioConfigured_ = false;
    bool resampleNeeded_ = false;
    int64_t initialBytesPerMs_ = 16;
    int64_t currentBytesPerMs_ = 16;
    // The chain: built on the caller's thread before the threads start, then the
    // writer's, except the AAC encoder and its output buffer, which are the encoder
    // thread's.
    bool chainBuilt_ = false;
    std::unique_ptr<PcmToAac> aac_;
    std::unique_ptr<ByteRing> ring_;
    sonicStreamStruct *sonic_ = nullptr;
    size_t aacFrameBytes_ = 0;
    std::vector<uint8_t> aacOut_;
    SwrContext *swr_ = nullptr;
    int swrFrames_ = 0;
    int swrRate_ = 0;  // source rate the resampler was built for
    GrowBuffer swrOut_;
    int64_t aacTime_ = -1;      // ms
    int64_t audioAnchor_ = -1;  // ms: video time when the last AAC frame was made
    std::vector<uint8_t> silence_;
};

} // namespace codec
