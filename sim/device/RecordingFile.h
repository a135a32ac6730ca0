// The device's recording files, made on demand the way a recorder keeps them: a file's
// size is known at once and its bytes are made one group of pictures at a time, so a
// download is answered at once and streamed while the rest is made.
//
// A file is the ".hmv" recording format: the 224-byte header, an audio-format record when
// the channel has sound, then the records in time order, a picture first (the download's
// conversion sets up its tracks from the first record after the format): per picture its
// video record, then the sound blocks from its instant to the next picture's (to the
// file's end after the last). Each group of pictures (one second: `fps` pictures, the
// first a key frame) is encoded by an encoder of its own, so any group can be made
// without the ones before it (a download resumed at a byte offset starts at its group),
// and its video takes a fixed number of bytes, as a constant-bit-rate camera's does: the
// group's last picture is padded with filler data. The budget comes from a calibration
// of the picture settings, made once; a group that would not fit is encoded again more
// coarsely. Sound is a cycle of encoded blocks of a steady tone, made once per setting.
// Everything is deterministic: the same name gives the same bytes in every run.
#pragma once

#include "sim/device/DeviceServer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

// What every file of the same picture and sound settings shares: the byte budget of a
// group of pictures and the cycle of encoded sound blocks. Each is made once, on first
// use, outside the lock (two settings calibrate at the same time); thread-safe.
class RecordingMedia {
public:
    struct VideoBudget {
        bool ok = false;
        int keyBytes = 0;    // the key frame of a group
        int otherBytes = 0;  // each further picture of the group
    };
    struct AudioCycle {
        bool ok = false;
        int frameType = 0;  // NetFrameType of the blocks
        int blockMs = 40;   // time stamp step between blocks
        std::vector<std::vector<uint8_t>> blocks;  // block j of a file is blocks[j % size]
        std::vector<uint64_t> prefix;              // prefix[k]: bytes of blocks[0..k)
    };

    std::shared_ptr<const VideoBudget> videoBudget(const StreamConfig &video);
    std::shared_ptr<const AudioCycle> audioCycle(int rawCodec, int rate);

private:
    template <class T>
    struct Slot {
        std::once_flag once;
        std::shared_ptr<const T> value;
    };
    std::mutex mutex_;
    // guarded by mutex_ (the slots themselves are filled once, under their once_flag)
    std::map<std::string, std::shared_ptr<Slot<VideoBudget>>> video_;
    std::map<std::string, std::shared_ptr<Slot<AudioCycle>>> audio_;
};

class RecordingFile {
public:
    // The file of `ch` from `from` to `to` (unix seconds, to > from); nullptr when the
    // channel's recording settings cannot be encoded.
    static std::shared_ptr<const RecordingFile> make(RecordingMedia &media, const DeviceConfig &dev,
                                                     const ChannelConfig &ch, time_t from, time_t to);

    uint64_t size() const { return partStart_.back(); }
    // Part 0 is the head (header and audio-format record), part k >= 1 group k - 1.
    size_t partCount() const { return partStart_.size() - 1; }
    uint64_t partStart(size_t part) const { return partStart_[part]; }
    // The part holding byte `offset`; partCount() at or past the end.
    size_t partAt(uint64_t offset) const;
    // The bytes of one part (exactly partStart(part + 1) - partStart(part) of them); false
    // when the encoder fails. Encodes a group: call from any thread, any number at once.
    bool makePart(size_t part, std::vector<uint8_t> &out) const;

private:
    RecordingFile() = default;
    void putGroup(size_t group, std::vector<uint8_t> &out) const;
    size_t audioBlocksBefore(int64_t frame) const;  // blocks stamped before the frame (frames_: the end)
    uint64_t audioBytes(size_t fromBlock, size_t toBlock) const;
    int groupBudget(int frames) const;

    // immutable after make()
    std::string sn_;
    StreamConfig video_;
    int audioCodec_ = -1;
    int audioRate_ = 0;
    int64_t startMs_ = 0;
    int64_t endMs_ = 0;
    int64_t frames_ = 0;
    int groupFrames_ = 1;
    std::shared_ptr<const RecordingMedia::VideoBudget> budget_;
    std::shared_ptr<const RecordingMedia::AudioCycle> audio_;  // null without sound
    std::vector<uint8_t> head_;
    std::vector<uint64_t> partStart_;  // partCount() + 1 offsets, the last one the size
};

// Makes the parts of one file in order, from a first part on, on a few threads ("dv-enc")
// at most `ahead` parts ahead of the reader, so a download streams at the pace of several
// encoders while holding only a few groups. One reader thread; the destructor joins.
class RecordingStream {
public:
    RecordingStream(std::shared_ptr<const RecordingFile> file, size_t firstPart, int threads, size_t ahead);
    ~RecordingStream();
    RecordingStream(const RecordingStream &) = delete;
    RecordingStream &operator=(const RecordingStream &) = delete;

    // The next part, in order: true with its bytes; false past the last part, when a part
    // could not be made, or when `stop` was set (checked every 50 ms while waiting).
    bool next(std::vector<uint8_t> &out, const std::atomic<bool> &stop);

private:
    void run();

    const std::shared_ptr<const RecordingFile> file_;
    const size_t ahead_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // guarded by mutex_
    size_t assigned_;  // the next part a thread takes up
    size_t taken_;     // the next part the reader takes
    bool failed_ = false;
    bool closing_ = false;
    std::map<size_t, std::vector<uint8_t>> made_;
};

}  // namespace devsim
