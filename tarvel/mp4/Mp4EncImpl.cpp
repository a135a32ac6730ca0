/*
 * Records a live H.264 or H.265 stream and its audio into an MP4 file through Mp4Muxer, using the
 * caller's thread, a writer thread and an AAC encoder thread. encode copies each unit into a
 * pooled Mp4Packet and queues it under queueMutex_, blocking while the charged bytes would pass
 * queueLimit_. Nothing is queued until a key frame lets initTrack add the tracks and start the
 * threads. The writer takes units in arrival order and writes video after any silence owed. It
 * passes audio through the decoder, Sonic, optional resampling and the ByteRing, producing
 * time-stamped AAC input frames. The encoder thread turns these into AAC under muxMutex_, and
 * decoderMutex_ guards the audio parameters and the chain they shape.
 */
#include "tarvel/mp4/Mp4EncImpl.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include <sonic.h>

#include "tarvel/CodecFactory.h"
#include "tarvel/mp4/ByteRing.h"
#include "tarvel/mp4/Mp4Muxer.h"
#include "tarvel/mp4/Mp4Track.h"
#include "tarvel/mp4/PcmToAac.h"
#include "toolkit/Logger.h"
#include "toolkit/ThreadPool.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace codec {

namespace {

// Bytes a queued unit is charged besides its payload, so that floods of tiny packets are
// bounded too.
constexpr size_t kUnitOverhead = 64;
// A recycled buffer more than this much larger than the packet it would carry is freed
// instead: a key frame's buffer reused for small pictures would hold memory the queue
// bound does not see.
constexpr size_t kSpareSlack = 16 * 1024;

bool isVideoFrame(int32_t t)
{
    return t == NET_FRAME_H264_P || t == NET_FRAME_H264_I || t == NET_FRAME_H265_P || t == NET_FRAME_H265_I ||
           t == NET_FRAME_H265_B;
}

bool isAudioFrame(int32_t t)
{
    // Both ranges depend on the order of the NET_FRAME_* values: every type numbered between the
    // bounds counts as audio.
    return (t >= NET_FRAME_PCM && t <= NET_FRAME_AMR) || (t >= NET_FRAME_ADPCM && t <= NET_FRAME_G711U);
}

// What a queued unit holds: its buffer's capacity, which a recycled buffer may have above
// the payload's size.
size_t chargeOf(const Mp4Packet &p)
{
    // Example: a 100-byte payload in a recycled buffer of capacity 20000 is charged 20064 bytes.
    return p.payload.capacity() + kUnitOverhead;
}

} // namespace

Mp4EncImpl::Mp4EncImpl(std::shared_ptr<Mp4Muxer> muxer) : muxer_(std::move(muxer))
{
    // When no muxer is shared in, the recorder creates and owns its own.
    if (!muxer_) {
        muxer_ = std::make_shared<Mp4Muxer>();
    }
    std::lock_guard<std::mutex> lock(decoderMutex_);
    // Publishes revision 0 from currentAudio_ as constructed, so audio packets carry a format even
    // before init sees audio parameters.
    publishFormat_l(currentAudio_, false);
}

Mp4EncImpl::~Mp4EncImpl()
{
    release();
}

int Mp4EncImpl::open(const std::string &path)
{
    if (path.empty()) {
        return SDK_ERR_INVALID_PARAM;
    }
    path_ = path;
    // The path is kept only for log messages; the result is the muxer's.
    return muxer_->openFile(path);
}

void Mp4EncImpl::setQueueLimit(size_t bytes)
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    // An enqueue that is already waiting sees the new limit only when the writer next frees room
    // and notifies it.
    queueLimit_ = bytes;
}

size_t Mp4EncImpl::peakQueuedBytes() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return peakQueuedBytes_;
}

// ---- parameters (caller's thread) ----

bool Mp4EncImpl::normalise(const AudioCodecParams &in, AudioCodecParams &stored)
{
    // Each comparison is made against stored values that were clamped earlier. For example, with
    // 8000 stored, an input of 44100 Hz counts as a change and is then stored as 8000 again.
    bool changed = false;
    if (in.channels != stored.channels) {
        stored.channels = in.channels;
        changed = true;
    }
    if (in.codecType != stored.codecType) {
        stored.codecType = in.codecType;
        changed = true;
    }
    if (in.sampleRate != stored.sampleRate) {
        stored.sampleRate = in.sampleRate;
        changed = true;
    }
    if (stored.channels <= 0) {
        stored.channels = 1;
    }
    // Only 8000 and 16000 Hz are kept; every other rate becomes 8000.
    if (stored.sampleRate != 8000 && stored.sampleRate != 16000) {
        stored.sampleRate = 8000;
    }
    // For 16-bit samples, 8000 Hz mono gives 16 bytes per ms and 16000 Hz stereo gives 64.
    const int64_t bytesPerMs = static_cast<int64_t>(stored.sampleRate) * stored.channels * 2 / 1000;
    if (!audioConfigured_) {
        // The first configuration's rate stays in initialBytesPerMs_, which times every AAC frame
        // in transcode_l.
        initialBytesPerMs_ = bytesPerMs;
    }
    currentBytesPerMs_ = bytesPerMs;
    // A zero codec type never requests a decoder rebuild, whatever else changed.
    return changed && in.codecType != 0;
}

void Mp4EncImpl::publishFormat_l(const AudioCodecParams &params, bool rebuildDecoder)
{
    auto format = std::make_shared<Mp4AudioFormat>();
    format->params = params;
    format->resample = resampleNeeded_;
    format->bytesPerMs = currentBytesPerMs_;
    // The revision rises only on a rebuild request; the writer compares it with decoderRevision_
    // to decide when to rebuild its decoder.
    format->revision = (format_ ? format_->revision : 0) + (rebuildDecoder ? 1 : 0);
    format_ = std::move(format);
}

void Mp4EncImpl::rebuildDecoder_l(const AudioCodecParams &params)
{
    // Callers hold decoderMutex_, and the old decoder is released before the new one is made.
    if (decoder_) {
        decoder_->release();
        decoder_.reset();
    }
    // A decoder whose init failed stays: its decodes fail and that audio is dropped.
    const int ret = makeAudioDecoder(params, decoder_);
    if (ret != SDK_OK) {
        WarnL << "Mp4 file " << path_ << " audio decoder for codec type " << params.codecType << " failed: " << ret;
    }
}

int Mp4EncImpl::init(const CodecInitParams &params)
{
    if (params.isVideo) {
        // Only the first video parameters are kept.
        if (!videoParamsSet_) {
            videoParams_ = params.video;
            videoParamsSet_ = true;
        }
    } else if (params.isAudio) {
        std::lock_guard<std::mutex> lock(decoderMutex_);
        // Audio parameters are taken only once here; later changes come through resetAudioParams.
        if (!audioParamsSet_ && !audioConfigured_) {
            audioParamsSet_ = true;
            const bool changed = normalise(params.audio, initialAudio_);
            currentAudio_ = initialAudio_;
            publishFormat_l(currentAudio_, changed);
            audioConfigured_ = true;
        }
    }
    return SDK_OK;
}

void Mp4EncImpl::resetAudioParams(const AudioCodecParams &params)
{
    std::lock_guard<std::mutex> lock(decoderMutex_);
    if (audioConfigured_) {
        // Compares the new raw rate with the first stored rate. For example, after starting at
        // 8000, a switch to 16000 turns resampling on for the formats published from then on.
        resampleNeeded_ = initialAudio_.sampleRate != params.sampleRate;
    }
    const bool changed = normalise(params, currentAudio_);
    // The new format reaches only audio units encoded from now on; units already queued keep the
    // format they were given.
    publishFormat_l(currentAudio_, changed);
}

void Mp4EncImpl::setSpeed(int speed)
{
    // Zero and negative speeds are ignored; each packet captures speed_ at the moment it is
    // encoded.
    if (speed > 0 && speed != speed_) {
        speed_ = speed;
    }
}

// ---- encode (caller's thread) ----

int Mp4EncImpl::initTrack(const AVRawPacket &in)
{
    // Once the tracks are ready, nothing below runs again.
    if (tracksReady_) {
        return SDK_OK;
    }
    // Until a key frame sets up the tracks, every unit, audio included, is refused with
    // SDK_ERR_FRAME_DATA and nothing is queued.
    if (in.frameType != NET_FRAME_H264_I && in.frameType != NET_FRAME_H265_I) {
        return SDK_ERR_FRAME_DATA;
    }
    const Mp4Codec videoCodec = in.frameType == NET_FRAME_H264_I ? Mp4Codec::H264 : Mp4Codec::H265;
    // A track of the same codec is kept across attempts, so the parameter sets fed in by earlier
    // key frames stay in it.
    if (!videoTrack_ || videoTrack_->codec() != videoCodec) {
        videoTrack_ = std::make_shared<VideoTrack>(videoCodec);
    }
    if (hasPayload(in)) {
        splitNalUnits(in.data, in.size, keyUnits_);
        for (const NalUnit &u : keyUnits_) {
            videoTrack_->inputNal(u.payload(), u.payloadSize());
        }
    }
    if (!videoTrack_->ready()) {
        // A track that is not ready yet returns here, and the next key frame tries again.
        return SDK_ERR_TRACK_INIT;
    }

    // All or nothing: the muxer takes the tracks only together with the header, so a
    // failed attempt leaves nothing behind for the next key frame to duplicate.
    AudioCodecParams audio;
    {
        std::lock_guard<std::mutex> lock(decoderMutex_);
        audio = currentAudio_;
    }
    // The AAC track follows the audio parameters that are current at the first usable key frame.
    auto aacTrack = std::make_shared<AacTrack>(audio.sampleRate, audio.channels);
    bool withAudio = false;
    // Once the header is written, no track is added again, and addTrackCompleted alone decides the
    // outcome.
    if (!muxer_->headerWritten()) {
        muxer_->addTrack(videoTrack_);
        // Without a ready AAC track that the muxer accepts, the file is video only and no audio
        // chain is built.
        withAudio = aacTrack->ready() && muxer_->addTrack(aacTrack);
    }
    if (!muxer_->addTrackCompleted()) {
        WarnL << "Mp4 file " << path_ << " track set-up failed";
        if (muxer_->writeError() < 0) {
            // The header did not reach the file: a full disk, not a refused track.
            writeFailed_ = true;
            return SDK_ERR_MP4_WRITE;
        }
        return SDK_ERR_CODEC_EXCEPTION;
    }
    if (withAudio && !chainBuilt_) {
        // buildChain can fail and leave chainBuilt_ false; then no encoder thread starts and
        // transcode_l drops all audio.
        buildChain();
    }
    // The encoder thread first: the writer hands it frames as soon as it runs. When the
    // writer then fails to start, the encoder stays idle until release.
    if (chainBuilt_ && !encoderStarted_) {
        {
            std::lock_guard<std::mutex> lock(aacMutex_);
            encoderRunning_ = true;
        }
        try {
            encoder_ = std::thread(&Mp4EncImpl::encoderLoop, this);
        } catch (const std::system_error &e) {
            WarnL << "Mp4 file " << path_ << " AAC encoder thread failed: " << e.what();
            std::lock_guard<std::mutex> lock(aacMutex_);
            encoderRunning_ = false;
            // tracksReady_ stays false, so the next key frame tries again to start whatever thread
            // did not start.
            return SDK_ERR_CODEC_EXCEPTION;
        }
        encoderStarted_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Set before the thread starts, so the writer does not see a stopped queue and leave at
        // once.
        running_ = true;
    }
    try {
        writer_ = std::thread(&Mp4EncImpl::writerLoop, this);
    } catch (const std::system_error &e) {
        WarnL << "Mp4 file " << path_ << " writer thread failed: " << e.what();
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_ = false;
        return SDK_ERR_CODEC_EXCEPTION;
    }
    writerStarted_ = true;
    // The tracks count as ready only once the writer runs, so encode queues nothing before that.
    tracksReady_ = true;
    InfoL << "Mp4 file " << path_ << " tracks ready, audio " << (withAudio ? "AAC " : "none ") << audio.sampleRate
          << " Hz " << audio.channels << " ch";
    return SDK_OK;
}

int64_t Mp4EncImpl::videoTimestamp_l(int64_t dts, int speed)
{
    if (firstVideo_ < 0) {
        // The first video unit's dts becomes time 0 and anchors every later stamp.
        firstVideo_ = dts;
        lastSpeed_ = speed;
        lastDts_ = dts;
        lastOutput_ = 0;
        return 0;
    }
    int64_t out;
    if (speed == lastSpeed_) {
        // Example at speed 2: dts 1000 after 800 gives lastOutput_ + 100. A jump of 2000 keeps
        // lastOutput_, which the check below turns into +10. At speed 4 no gap is cut, so 4000 ms
        // later adds 1000.
        if (dts > lastDts_) {
            // Gaps of more than a second at speeds 1 and 2 are cut to one step.
            out = (speed < 3 && dts - lastDts_ > 1000) ? lastOutput_ : (dts - lastDts_) / speed + lastOutput_;
        } else {
            // A dts that does not move forward advances the output by 10 ms, as a change of speed
            // does below.
            out = lastOutput_ + 10;
        }
    } else {
        out = lastOutput_ + 10;
        lastSpeed_ = speed;
    }
    // Output stamps rise strictly: an equal or smaller value becomes lastOutput_ + 10.
    if (out <= lastOutput_) {
        out = lastOutput_ + 10;
    }
    lastDts_ = dts;
    lastOutput_ = out;
    return out;
}

void Mp4EncImpl::enqueue(int32_t kind, std::shared_ptr<Mp4Packet> packet)
{
    // The charge is computed before locking. The writer subtracts the same chargeOf, which matches
    // because a queued payload is never resized.
    const size_t charge = chargeOf(*packet);
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (kind == kQueueVideo) {
        // Stamped before the wait: only this thread touches the stamp state.
        packet->timestamp = static_cast<uint64_t>(videoTimestamp_l(static_cast<int64_t>(packet->timestamp), packet->speed));
    }
    // Back-pressure: a unit larger than the whole bound still goes in once the queue is
    // empty. The writer runs whenever this waits, so the wait ends.
    roomCond_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + charge <= queueLimit_; });
    queuedBytes_ += charge;
    peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_);
    (kind == kQueueVideo ? videoQueue_ : audioQueue_).push_back(std::move(packet));
    // order_ keeps the kinds in arrival order, so the writer interleaves video and audio exactly
    // as they came while each kind has its own queue.
    order_.push_back(kind);
    lock.unlock();
    // Notified after unlocking, so the woken writer does not meet a held mutex.
    queueCond_.notify_one();
}

int Mp4EncImpl::encode(const AVRawPacket &in, AVRawPacket &)
{
    // After a failed write, every call returns SDK_ERR_MP4_WRITE at once.
    if (writeFailed_.load()) {
        return SDK_ERR_MP4_WRITE;
    }
    const int ret = initTrack(in);
    if (ret != SDK_OK) {
        return ret;
    }
    const bool video = isVideoFrame(in.frameType);
    if (!video && !isAudioFrame(in.frameType)) {
        // Types that are neither video nor audio are accepted and not recorded.
        return SDK_OK;
    }
    std::shared_ptr<Mp4Packet> packet = takeSpare();
    if (!packet) {
        return SDK_ERR_ALLOC_FAILED;
    }
    packet->frameType = in.frameType;
    packet->timestamp = in.dts;
    packet->speed = speed_;
    const size_t size = hasPayload(in) ? in.size : 0;
    // Example: for a 1000-byte packet the limit is 2 × 1000 + 16384 = 18384, so a buffer with
    // capacity 20000 is freed and one with 18000 is reused.
    if (packet->payload.capacity() > 2 * size + kSpareSlack) {
        std::vector<uint8_t>().swap(packet->payload);
    }
    // A unit without payload is queued empty, and the writer skips it when decoding and writing.
    packet->payload.assign(in.data, in.data + size);
    // Video units carry no format. Audio units take the one current now, so parameter changes
    // reach the writer in stream order.
    packet->format.reset();
    if (!video) {
        std::lock_guard<std::mutex> lock(decoderMutex_);
        packet->format = format_;
    }
    // May block until the writer frees room.
    enqueue(video ? kQueueVideo : kQueueAudio, std::move(packet));
    return SDK_OK;
}

std::shared_ptr<Mp4Packet> Mp4EncImpl::takeSpare()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!spare_.empty()) {
            std::shared_ptr<Mp4Packet> packet = std::move(spare_.back());
            spare_.pop_back();
            // spareBytes_ sums the capacity of pooled buffers, matching what recycle added.
            spareBytes_ -= packet->payload.capacity();
            return packet;
        }
    }
    // A failed allocation gives a null pointer, which encode reports as SDK_ERR_ALLOC_FAILED.
    return std::shared_ptr<Mp4Packet>(new (std::nothrow) Mp4Packet());
}

void Mp4EncImpl::recycle(std::shared_ptr<Mp4Packet> packet)
{
    // Clearing the format here means a pooled packet keeps no format alive.
    packet->format.reset();
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Example: with an 8 MiB limit, the pool holds at most 2 MiB of capacity. A packet that does
    // not fit is freed when its last reference drops.
    if (spareBytes_ + packet->payload.capacity() <= queueLimit_ / 4 && spare_.size() < 4096) {
        spareBytes_ += packet->payload.capacity();
        spare_.push_back(std::move(packet));
    }
}

// ---- release ----

int Mp4EncImpl::release()
{
    {
        // Cleared under the mutex: the writer either sees it before it waits or is woken.
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_ = false;
    }
    // notify_all wakes a writer that is already waiting, so it drains what is queued and ends.
    queueCond_.notify_all();
    // Only a started thread is joined, so a second release skips this step.
    if (writerStarted_) {
        writer_.join();
        writerStarted_ = false;
    }
    // The writer has handed over its last frames; the encoder thread writes them all
    // before it ends.
    {
        std::lock_guard<std::mutex> lock(aacMutex_);
        // Stopped only after the writer has joined, so nothing more can be added to aacQueue_.
        encoderRunning_ = false;
    }
    aacCond_.notify_all();
    if (encoderStarted_) {
        encoder_.join();
        encoderStarted_ = false;
    }
    // Both threads have ended, so no thread is using the chain while it is freed.
    releaseAudio();
    return SDK_OK;
}

int Mp4EncImpl::finishFile()
{
    // Closing is separate from release, and the muxer's write error decides the result.
    muxer_->close();
    return muxer_->writeError() < 0 ? SDK_ERR_MP4_WRITE : SDK_OK;
}

void Mp4EncImpl::releaseAudio()
{
    std::lock_guard<std::mutex> lock(decoderMutex_);
    if (decoder_) {
        decoder_->release();
        decoder_.reset();
    }
    ring_.reset();
    if (sonic_) {
        sonicDestroyStream(sonic_);
        sonic_ = nullptr;
    }
    aac_.reset();
    activeFormat_.reset();
    // chainBuilt_ false lets a later initTrack build the chain again.
    chainBuilt_ = false;
    swr_free(&swr_);
    swrFrames_ = 0;
    swrOut_.reset();
}

// ---- writer thread ----

void Mp4EncImpl::writerLoop()
{
    toolkit::setThreadName("mp4 writer");
    for (;;) {
        int32_t kind = 0;
        std::shared_ptr<Mp4Packet> packet;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCond_.wait(lock, [this] { return !order_.empty() || !running_; });
            // The loop ends only when stopped and empty, so units queued before release are still
            // processed.
            if (order_.empty()) {
                break;  // stopped and drained
            }
            kind = order_.front();
            order_.pop_front();
            auto &queue = kind == kQueueVideo ? videoQueue_ : audioQueue_;
            packet = std::move(queue.front());
            queue.pop_front();
            // Room is returned before processing, so a waiting enqueue can proceed while this unit
            // is being written.
            queuedBytes_ -= chargeOf(*packet);
        }
        roomCond_.notify_one();
        if (!writeFailed_.load()) {
            process(kind, packet);  // after a failed write the rest is dropped
        }
        // Each packet goes back to the pool, whether it was processed or not.
        recycle(std::move(packet));
    }
    // silence_ is used only on this thread and is freed as the thread ends.
    std::vector<uint8_t>().swap(silence_);
}

void Mp4EncImpl::encoderLoop()
{
    toolkit::setThreadName("mp4 aac");
    // AAC frames reach the muxer through a weak reference: nothing is written once the
    // recorder is gone.
    const std::weak_ptr<Mp4EncImpl> weakSelf = weak_from_this();
    // One packet is reused for every AAC frame, so its payload buffer keeps its capacity from
    // frame to frame.
    Mp4Packet aacPacket;
    aacPacket.frameType = NET_FRAME_AAC;
    aacPacket.speed = 1;
    for (;;) {
        Mp4AacInput input;
        {
            std::unique_lock<std::mutex> lock(aacMutex_);
            aacCond_.wait(lock, [this] { return !aacQueue_.empty() || !encoderRunning_; });
            if (aacQueue_.empty()) {
                break;  // stopped and drained
            }
            input = std::move(aacQueue_.front());
            aacQueue_.pop_front();
        }
        // Frees a slot for submitAacInput, which waits while kAacQueueFrames inputs are queued.
        aacRoomCond_.notify_one();
        if (writeFailed_.load()) {
            continue;  // drained without encoding: nothing more reaches the file
        }
        // Each input holds exactly aacFrameBytes_, one encoder input frame. aac_ stays set until
        // releaseAudio, which runs only after this thread is joined.
        const int f = aac_->encode(reinterpret_cast<const int16_t *>(input.pcm.data()), aacOut_.data(), aacOut_.size());
        if (f > 0) {
            if (auto self = weakSelf.lock()) {
                aacPacket.timestamp = static_cast<uint64_t>(input.timestamp);
                aacPacket.payload.assign(aacOut_.data(), aacOut_.data() + f);
                self->writeAVPacket(aacPacket);
            }
        }
    }
    // buildChain assigns aacOut_ again if a new chain is built.
    std::vector<uint8_t>().swap(aacOut_);
}

void Mp4EncImpl::submitAacInput()
{
    if (pendingAac_.empty()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(aacMutex_);
        // Frames are handed over one at a time with a notify each, so the encoder starts on the
        // first while later ones wait for room.
        for (Mp4AacInput &input : pendingAac_) {
            // The encoder thread runs until release, which joins this thread first, so
            // the wait ends.
            aacRoomCond_.wait(lock, [this] { return aacQueue_.size() < kAacQueueFrames; });
            aacQueue_.push_back(std::move(input));
            aacCond_.notify_one();
        }
    }
    // pendingAac_ is used only from the writer thread, so it is cleared outside aacMutex_.
    pendingAac_.clear();
}

void Mp4EncImpl::process(int32_t kind, const std::shared_ptr<Mp4Packet> &packet)
{
    if (kind == kQueueVideo) {
        // Silence owed for the gap up to this unit is added before the unit is written.
        fillSilence(static_cast<int64_t>(packet->timestamp), packet->speed);
        writeAVPacket(*packet);
        lastVideoWritten_ = static_cast<int64_t>(packet->timestamp);
        // Bit 0x1 means video has been written; audio that arrives before it is not decoded.
        flags_ |= 0x1;
        return;
    }
    if (flags_ & 0x1) {
        std::unique_lock<std::mutex> lock(decoderMutex_);
        // Format changes take effect in stream order: a new revision rebuilds the decoder before
        // this unit is decoded.
        if (packet->format) {
            activeFormat_ = packet->format;
            if (activeFormat_->revision != decoderRevision_) {
                rebuildDecoder_l(activeFormat_->params);
                decoderRevision_ = activeFormat_->revision;
            }
        }
        if (decoder_ && !packet->payload.empty()) {
            AVRawPacket in{};
            in.frameType = packet->frameType;
            in.dts = in.pts = packet->timestamp;
            in.size = packet->payload.size();
            in.data = packet->payload.data();
            AVRealFrame out{};
            // A unit that fails to decode yields no audio and is simply dropped.
            if (decoder_->decode(in, out) == SDK_OK) {
                transcode_l(out.data, out.size, packet->speed);
            }
        }
        lock.unlock();
        // Handed over after unlocking: submitAacInput can block on a full AAC queue, and meanwhile
        // encode needs decoderMutex_ for every audio unit.
        submitAacInput();
    }
    // Every audio unit sets 0x10, including one dropped before the first video, which ends
    // fillSilence's start-of-file case.
    flags_ |= 0x10;
}

void Mp4EncImpl::writeAVPacket(const Mp4Packet &packet)
{
    if (packet.payload.empty()) {
        return;
    }
    // Time stamps reach the muxer as 32-bit milliseconds.
    const uint32_t ts = static_cast<uint32_t>(packet.timestamp);
    const int32_t type = packet.frameType;
    if (type == NET_FRAME_H264_P || type == NET_FRAME_H264_I) {
        // writerUnits_ is used only for video, which only the writer thread writes; the encoder
        // thread comes here only with AAC.
        splitNalUnits(packet.payload.data(), packet.payload.size(), writerUnits_);
        std::lock_guard<std::mutex> lock(muxMutex_);
        for (const NalUnit &u : writerUnits_) {
            const int nal = h264NalType(u);
            if (nal == 6 || nal == 7 || nal == 8) {
                continue;  // SEI, SPS, PPS: the sample entry has the parameter sets
            }
            muxer_->inputFrame(Mp4Codec::H264, ts, ts, u.data, u.size, u.prefix);
        }
    } else if (type == NET_FRAME_H265_P || type == NET_FRAME_H265_I || type == NET_FRAME_H265_B) {
        splitNalUnits(packet.payload.data(), packet.payload.size(), writerUnits_);
        std::lock_guard<std::mutex> lock(muxMutex_);
        for (const NalUnit &u : writerUnits_) {
            const int nal = h265NalType(u);
            if (nal == 32 || nal == 33 || nal == 34 || nal == 39) {
                continue;  // VPS, SPS, PPS, prefix SEI
            }
            muxer_->inputFrame(Mp4Codec::H265, ts, ts, u.payload(), u.payloadSize(), 0);
        }
    } else if (type == NET_FRAME_AAC) {
        std::lock_guard<std::mutex> lock(muxMutex_);
        muxer_->inputFrame(Mp4Codec::Aac, ts, ts, packet.payload.data(), packet.payload.size(), 7);
    }
    // Checked after every write, so the first failure stops all further writing.
    noteWriteError();
}

void Mp4EncImpl::noteWriteError()
{
    std::lock_guard<std::mutex> lock(muxMutex_);
    // The exchange makes the warning appear only once; initTrack may already have set the flag
    // without it.
    if (muxer_->writeError() < 0 && !writeFailed_.exchange(true)) {
        WarnL << "Mp4 file " << path_ << " write failed: the recording stops here";
    }
}

// ---- audio chain ----

void Mp4EncImpl::buildChain()
{
    std::lock_guard<std::mutex> lock(decoderMutex_);
    // The chain follows currentAudio_ at build time; later parameter changes do not rebuild it
    // before releaseAudio.
    const int rate = currentAudio_.sampleRate;
    const int channels = currentAudio_.channels;
    auto aac = std::unique_ptr<PcmToAac>(new (std::nothrow) PcmToAac());
    if (!aac || !aac->init(rate, channels, 16)) {
        WarnL << "Mp4 file " << path_ << " AAC encoder at " << rate << " Hz " << channels << " ch failed; audio is lost";
        return;
    }
    // Two bytes per 16-bit sample: an encoder input of 1024 samples gives 2048 bytes per AAC
    // frame.
    aacFrameBytes_ = static_cast<size_t>(16 / 8 * aac->inputSamples());
    // A byte ring holding ten frames; PCM beyond its free room is dropped by ByteRing::write.
    ring_ = ByteRing::create(10 * aacFrameBytes_, 1);
    sonic_ = sonicCreateStream(rate, channels);
    aacOut_.assign(static_cast<size_t>(aac->maxOutputBytes()), 0);
    aac_ = std::move(aac);
    // The chain starts with the format current at build time, and the writer replaces it with each
    // audio unit's own format.
    activeFormat_ = format_;
    chainBuilt_ = true;
}

void Mp4EncImpl::transcode_l(const uint8_t *pcm, size_t bytes, int speed)
{
    // If any part of the chain is absent, or there is no PCM or the speed is not positive, the
    // unit yields no AAC.
    if (!aac_ || !ring_ || !sonic_ || !activeFormat_ || !pcm || speed <= 0) {
        return;
    }
    // Frames as the Sonic stream counts them (its channel count is fixed at the start),
    // so a later change of channel count can garble but never overrun the block.
    const int channels = sonicGetNumChannels(sonic_);
    sonicSetSpeed(sonic_, static_cast<float>(speed));
    // Example: 320 bytes of mono PCM are 160 frames.
    sonicWriteShortToStream(sonic_, reinterpret_cast<short *>(const_cast<uint8_t *>(pcm)),
                            static_cast<int>(bytes / (static_cast<size_t>(channels) * 2)));
    int16_t block[1024];
    for (;;) {
        std::memset(block, 0, sizeof(block));
        // Example: mono reads up to 1024 frames and stereo up to 512, so a read never passes the
        // 1024 samples of block.
        const int frames = sonicReadShortFromStream(sonic_, block, 1024 / channels);
        if (frames < 1) {
            break;
        }
        if (!activeFormat_->resample) {
            // frames * channels * 2 bytes, which is at most sizeof(block).
            ring_->write(block, static_cast<size_t>(frames) * channels * 2);
        } else {
            resampleIntoRing_l(block, frames);
        }
    }
    // Time stamps and the anchor are settled here, in unit order; the encoder thread only
    // turns each frame into AAC.
    while (ring_->available() >= aacFrameBytes_) {
        Mp4AacInput input;
        input.pcm.resize(aacFrameBytes_);
        ring_->read(input.pcm.data(), aacFrameBytes_);
        const int64_t previous = aacTime_ < 0 ? 0 : aacTime_;
        // Example: 2048-byte frames at speed 1 with 16 bytes per ms (8000 Hz mono at the start)
        // advance the clock 128 ms each; at speed 2 they advance 64 ms. Integer division drops any
        // remainder.
        aacTime_ = previous + static_cast<int64_t>(aacFrameBytes_) / (speed * initialBytesPerMs_);
        // audioAnchor_ records the last video stamp written when audio last produced a frame, and
        // fillSilence measures gaps from it.
        audioAnchor_ = lastVideoWritten_;
        input.timestamp = previous;
        pendingAac_.push_back(std::move(input));
    }
}

void Mp4EncImpl::resampleIntoRing_l(const int16_t *samples, int frames)
{
    // Converts back to the initial rate, which the AAC encoder keeps. Channels stay as
    // the chain was built.
    const int channels = sonicGetNumChannels(sonic_);
    // The resampler is rebuilt whenever the block size or the source rate changes.
    if (!swr_ || swrFrames_ != frames || swrRate_ != activeFormat_->params.sampleRate) {
        swr_free(&swr_);
        swrFrames_ = 0;
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        // Layout and 16-bit interleaved format are the same on both sides; only the rate changes,
        // from the active format's rate to the first configured one.
        const int ret = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, initialAudio_.sampleRate, &layout,
                                            AV_SAMPLE_FMT_S16, activeFormat_->params.sampleRate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        // On failure swr_ ends null and this block is dropped.
        if (ret < 0 || !swr_ || swr_init(swr_) < 0) {
            swr_free(&swr_);
            return;
        }
        swrFrames_ = frames;
        swrRate_ = activeFormat_->params.sampleRate;
    }
    // An upper bound on output frames for this input plus whatever the resampler still holds.
    const int capacity = swr_get_out_samples(swr_, frames);
    uint8_t *out = capacity > 0 ? swrOut_.reserve(static_cast<size_t>(capacity) * channels * 2) : nullptr;
    if (!out) {
        return;
    }
    const uint8_t *in = reinterpret_cast<const uint8_t *>(samples);
    int converted = swr_convert(swr_, &out, capacity, &in, frames);
    // After the first call, draining with no input continues only while the resampler holds at
    // least one block's worth; the rest waits for the next call.
    while (converted > 0) {
        ring_->write(out, static_cast<size_t>(converted) * channels * 2);
        if (swr_get_out_samples(swr_, 0) < frames) {
            break;
        }
        converted = swr_convert(swr_, &out, capacity, nullptr, 0);
    }
}

void Mp4EncImpl::fillMuteData_l(int64_t ms)
{
    if (!activeFormat_) {
        return;
    }
    // Example: 100 ms at 16 bytes per ms is 1600 bytes of zero PCM.
    const size_t bytes = static_cast<size_t>(ms * activeFormat_->bytesPerMs);
    // silence_ only grows, is zero-filled and is never written, so any prefix of it is silence.
    if (silence_.size() < bytes) {
        silence_.resize(bytes, 0);
    }
    // Speed 1, so Sonic does not shorten the silence.
    transcode_l(silence_.data(), bytes, 1);
}

void Mp4EncImpl::fillSilence(int64_t videoTs, int speed)
{
    int64_t count = 0;
    // process sets 0x1 only after this call returns, so the unit that first sets it does not count
    // here.
    if (!(flags_ & 0x10)) {
        // No audio yet: once the video passes a second, silence from time 0.
        if ((flags_ & 0x1) && videoTs > 1000) {
            // Example: video at 2500 ms with no audio yet gives 25 chunks of 100 ms, and setting
            // 0x10 makes this happen only once.
            count = videoTs / 100;
            flags_ |= 0x10;
        }
    } else if (speed < 3) {
        // Example: an anchor of 10000 and video at 14250 give 42 chunks; gaps of up to 3000 ms get
        // none.
        if (audioAnchor_ >= 0 && videoTs - audioAnchor_ > 3000) {
            count = (videoTs - audioAnchor_) / 100;
        }
    } else {
        // At speed 3 and above, the count is the video's lead over the AAC clock: video at 5000
        // and aacTime_ at 4000 give 10 chunks.
        count = (videoTs - aacTime_) / 100;
    }
    if (count <= 0) {
        return;
    }
    // Handed over per silence: a long gap at a high speed must not pile up PCM here.
    for (int64_t i = 0; i < count; ++i) {
        {
            std::lock_guard<std::mutex> lock(decoderMutex_);
            fillMuteData_l(100);
        }
        submitAacInput();
    }
}

} // namespace codec
