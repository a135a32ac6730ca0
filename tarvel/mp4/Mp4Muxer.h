// codec::Mp4Muxer: the MP4 muxing kit's file writer, a thin layer over libavformat's
// "mp4" muxer.
//
// Use: openFile, addTrack for each ready track, addTrackCompleted (writes the header),
// then inputFrame per NAL unit or AAC frame. The destructor finishes the file (sample
// tables, moov) and closes it.
//
// Video NAL units that arrive with the same decode time form one sample (a picture with
// several slices is one access unit); a sample is written when the next one begins, so
// its duration is known. Times are milliseconds. Not thread-safe: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/mp4/Mp4Track.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace codec {

class Mp4Muxer {
public:
    Mp4Muxer();
    virtual ~Mp4Muxer();
    Mp4Muxer(const Mp4Muxer &) = delete;
    Mp4Muxer &operator=(const Mp4Muxer &) = delete;

    // Creates (truncates) the file. 0, or 17 when it cannot be opened.
    int openFile(const std::string &path);
    // Takes a ready track for the header; nothing reaches the file before
    // addTrackCompleted. False when the track is not ready or the header is written.
    bool addTrack(const std::shared_ptr<Mp4Track> &track);
    // All or nothing: makes one stream per added track and writes the header. On failure
    // every added track is dropped and the file is emptied, so a later attempt starts
    // from scratch.
    bool addTrackCompleted();
    bool headerWritten() const { return headerWritten_; }
    // Streams in the file (0 until the header is written).
    size_t trackCount() const { return tracks_.size(); }
    // One frame: `prefix` leading bytes (start code, ADTS header) are stripped. Frames of
    // a codec without a track, or before the header, are ignored (false).
    bool inputFrame(Mp4Codec codec, uint32_t dts, uint32_t pts, const uint8_t *data, size_t size, size_t prefix);
    // Writes the pending samples and the trailer and closes the file; the destructor
    // calls it. Idempotent.
    void close();
    // The first failed sample write, trailer write or file close (a negative AVERROR), 0
    // when every write reached the file so far.
    int writeError() const { return writeError_; }

protected:
    // Writes the header of a prepared context; a negative AVERROR on failure.
    virtual int writeHeader(AVFormatContext *ctx);

private:
    struct TrackState {
        Mp4Codec codec;
        AVStream *stream = nullptr;
        std::vector<uint8_t> sample;  // pending sample: Annex-B for video, raw AAC
        bool pending = false;
        bool key = false;
        int64_t dts = 0;  // ms
        int64_t pts = 0;  // ms
        int64_t lastDuration = 0;  // ms
    };

    bool allocContext();
    void freeContext();
    void flushSample(TrackState &track, int64_t nextDts);
    TrackState *trackOf(Mp4Codec codec);

    std::string path_;
    AVFormatContext *ctx_ = nullptr;
    AVPacket *packet_ = nullptr;
    std::vector<std::shared_ptr<Mp4Track>> added_;
    std::vector<TrackState> tracks_;
    bool headerWritten_ = false;
    bool closed_ = false;
    int writeError_ = 0;
};

} // namespace codec
