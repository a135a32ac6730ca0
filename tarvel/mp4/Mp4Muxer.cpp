/*
 * Writes an MP4 file through libavformat's mp4 muxer in stages. openFile allocates the context and
 * opens the output; addTrack collects ready tracks; addTrackCompleted turns them into streams and
 * writes the header; after that, inputFrame feeds frames. Each track holds one pending sample,
 * which is written only when the next sample starts or at close, so every sample gets its
 * duration. writeError_ keeps the first failed write of the file, whether it came from the header,
 * a sample, the trailer or the final close.
 */
#include "tarvel/mp4/Mp4Muxer.h"

#include "include/SdkErrorCode.h"
#include "toolkit/Logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace codec {

namespace {

const AVRational kMillis{1, 1000};
const uint8_t kStartCode[4] = {0, 0, 0, 1};

std::string errorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

// Sets the key flag from the NAL header byte: H.264 type 5 (IDR slice), or the H.265 IRAP range.
// An empty unit is never key.
bool isKeyUnit(Mp4Codec codec, const uint8_t *nal, size_t size)
{
    if (size == 0) {
        return false;
    }
    if (codec == Mp4Codec::H264) {
        return (nal[0] & 0x1f) == 5;
    }
    const int type = (nal[0] >> 1) & 0x3f;
    return type >= 16 && type <= 23;  // IRAP pictures
}

} // namespace

Mp4Muxer::Mp4Muxer() : packet_(av_packet_alloc()) {}

Mp4Muxer::~Mp4Muxer()
{
    close();
    av_packet_free(&packet_);
}

bool Mp4Muxer::allocContext()
{
    // Any earlier context is dropped first, so a retry after a failed header starts from a
    // truncated, empty file.
    freeContext();
    if (avformat_alloc_output_context2(&ctx_, nullptr, "mp4", path_.c_str()) < 0 || !ctx_) {
        ctx_ = nullptr;
        return false;
    }
    const int ret = avio_open(&ctx_->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) {
        WarnL << "Open mp4 file " << path_ << " failed: " << errorText(ret);
        freeContext();
        return false;
    }
    return true;
}

void Mp4Muxer::freeContext()
{
    if (ctx_) {
        // Buffered bytes reach the disk here: a full disk shows up as late as this.
        const int ret = avio_closep(&ctx_->pb);
        // A close error marks the file failed only once a header was written, so discarding a
        // context that never held a header does not.
        if (ret < 0 && headerWritten_ && writeError_ == 0) {
            writeError_ = ret;
        }
        avformat_free_context(ctx_);
        ctx_ = nullptr;
    }
    tracks_.clear();
    headerWritten_ = false;
}

int Mp4Muxer::openFile(const std::string &path)
{
    path_ = path;
    closed_ = false;
    writeError_ = 0;
    added_.clear();
    return allocContext() && packet_ ? SDK_OK : SDK_ERR_FILE_FAILED;
}

bool Mp4Muxer::addTrack(const std::shared_ptr<Mp4Track> &track)
{
    if (!track || !track->ready() || headerWritten_ || !ctx_) {
        return false;
    }
    added_.push_back(track);
    return true;
}

int Mp4Muxer::writeHeader(AVFormatContext *ctx)
{
    return avformat_write_header(ctx, nullptr);
}

bool Mp4Muxer::addTrackCompleted()
{
    if (headerWritten_) {
        return true;
    }
    // An empty track list fails like a refused track, so no header is ever written without a
    // stream.
    bool ok = ctx_ != nullptr && !added_.empty();
    for (size_t i = 0; ok && i < added_.size(); ++i) {
        AVStream *st = avformat_new_stream(ctx_, nullptr);
        ok = st != nullptr && added_[i]->fillParameters(st->codecpar);
        if (ok) {
            // AAC counts in samples, so a 1024-sample frame lasts 1024 ticks (128 ms at 8000 Hz).
            // Video counts in ms, and flushSample rescales the millisecond times into either time
            // base.
            st->time_base = added_[i]->codec() == Mp4Codec::Aac ? AVRational{1, st->codecpar->sample_rate} : kMillis;
            TrackState state;
            state.codec = added_[i]->codec();
            state.stream = st;
            tracks_.push_back(std::move(state));
        }
    }
    if (ok) {
        const int ret = writeHeader(ctx_);
        if (ret < 0) {
            WarnL << "Write mp4 header of " << path_ << " failed: " << errorText(ret);
            ok = false;
            // A failed write to the file (not a refused track) stays an error of the file.
            if (ctx_->pb && ctx_->pb->error < 0 && writeError_ == 0) {
                writeError_ = ctx_->pb->error;
            }
        }
    }
    added_.clear();
    if (!ok) {
        // libavformat cannot take streams back: start over with an empty file.
        allocContext();
        return false;
    }
    headerWritten_ = true;
    return true;
}

Mp4Muxer::TrackState *Mp4Muxer::trackOf(Mp4Codec codec)
{
    for (TrackState &t : tracks_) {
        if (t.codec == codec) {
            return &t;
        }
    }
    return nullptr;
}

void Mp4Muxer::flushSample(TrackState &track, int64_t nextDts)
{
    if (!track.pending) {
        return;
    }
    track.pending = false;
    // The duration is the gap to the next dts. When there is no later dts (close passes -1) or it
    // does not advance, the previous duration is reused. Video at 0, 40 and 80 ms gets 40 each,
    // the last sample included; a lone sample gets 0.
    int64_t duration = nextDts > track.dts ? nextDts - track.dts : track.lastDuration;
    track.lastDuration = duration;
    AVStream *st = track.stream;
    packet_->data = track.sample.data();
    packet_->size = static_cast<int>(track.sample.size());
    packet_->stream_index = st->index;
    // The time base is read at write time, after the header was written, so whatever
    // avformat_write_header left on the stream is used. For example, a 128 ms AAC dts becomes 1024
    // at 8000 Hz.
    packet_->dts = av_rescale_q(track.dts, kMillis, st->time_base);
    packet_->pts = av_rescale_q(track.pts, kMillis, st->time_base);
    packet_->duration = av_rescale_q(duration, kMillis, st->time_base);
    packet_->flags = track.key ? AV_PKT_FLAG_KEY : 0;
    // Unbuffered write: the muxer keeps only its sample tables, so memory does not
    // depend on how the tracks interleave.
    const int ret = av_write_frame(ctx_, packet_);
    if (ret < 0) {
        WarnL << "Write mp4 sample of " << path_ << " at " << track.dts << " ms failed: " << errorText(ret);
        if (writeError_ == 0) {
            writeError_ = ret;
        }
    }
    // The packet only borrowed the sample's bytes, so it is detached before the vector is cleared
    // and reused.
    packet_->data = nullptr;
    packet_->size = 0;
    track.sample.clear();
}

bool Mp4Muxer::inputFrame(Mp4Codec codec, uint32_t dts, uint32_t pts, const uint8_t *data, size_t size, size_t prefix)
{
    if (!headerWritten_ || !data || size <= prefix) {
        return false;
    }
    TrackState *track = trackOf(codec);
    if (!track) {
        return false;
    }
    const uint8_t *payload = data + prefix;
    const size_t payloadSize = size - prefix;
    // Each AAC frame is a sample of its own, so the previous frame is written now, with this
    // frame's dts as its end.
    if (codec == Mp4Codec::Aac) {
        flushSample(*track, dts);
        track->sample.assign(payload, payload + payloadSize);
        track->key = true;
    } else {
        // A new video dts closes the pending picture, and the key flag starts over for the new
        // sample. Units with the same dts are appended to the pending one.
        if (!track->pending || track->dts != dts) {
            flushSample(*track, dts);
            track->key = false;
        }
        // Annex-B with 4-byte start codes; libavformat stores it length-prefixed.
        track->sample.insert(track->sample.end(), kStartCode, kStartCode + 4);
        track->sample.insert(track->sample.end(), payload, payload + payloadSize);
        track->key = track->key || isKeyUnit(codec, payload, payloadSize);
    }
    track->pending = true;
    track->dts = dts;
    track->pts = pts;
    return true;
}

void Mp4Muxer::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    // Without a header nothing reached the file, so no trailer is attempted and only the context
    // is freed.
    if (ctx_ && headerWritten_) {
        for (TrackState &t : tracks_) {
            flushSample(t, -1);
        }
        int ret = av_write_trailer(ctx_);
        if (ret >= 0 && ctx_->pb) {
            // Flushing and then reading pb->error catches a buffered write that failed even though
            // av_write_trailer succeeded.
            avio_flush(ctx_->pb);
            ret = ctx_->pb->error;
        }
        if (ret < 0) {
            WarnL << "Finish mp4 file " << path_ << " failed: " << errorText(ret);
            if (writeError_ == 0) {
                writeError_ = ret;
            }
        }
    }
    freeContext();
    added_.clear();
}

} // namespace codec
