#include "sim/device/RecordingFile.h"

#include "sim/device/MediaEncoder.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

namespace devsim {

namespace {

void nameThread(const char *name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

constexpr size_t kHeaderBytes = 224;
constexpr size_t kRecordHeaderBytes = 16;
// Calibration pictures: two groups around a wrap of the moving bar (every 4 s), at a fixed
// instant, so the budget is the same in every run.
constexpr uint64_t kCalibrationMs = 1767225600000ull - 1000;
// Rate factors tried in turn when a group does not fit its budget (-1: the encoder's own).
constexpr int kCoarser[] = {-1, 36, 44, 51};
// A sound cycle longer than this (a rate the tone does not divide well) is cut; the tone
// then jumps once per cycle.
constexpr int kMaxCycleBlocks = 4096;

int hmvVideoType(int rawCodec, bool key) { return rawCodec == 4 ? (key ? 33 : 32) : (key ? 1 : 0); }
int hmvAudioType(int frameType)
{
    switch (frameType) {
    case 5: return 3;
    case 7: return 4;
    case 11: return 6;
    case 12: return 7;
    default: return 100;
    }
}

void putRecord(std::vector<uint8_t> &out, int32_t type, int64_t ts, const uint8_t *p, size_t n)
{
    uint8_t h[kRecordHeaderBytes];
    const int32_t size = static_cast<int32_t>(n);
    std::memcpy(h, &type, 4);
    std::memcpy(h + 4, &ts, 8);
    std::memcpy(h + 12, &size, 4);
    out.insert(out.end(), h, h + kRecordHeaderBytes);
    out.insert(out.end(), p, p + n);
}

// Drops the SEI units of an Annex B access unit (the encoder's own notes, which every
// fresh encoder would repeat in every group).
void dropSei(int rawCodec, std::vector<uint8_t> &au)
{
    std::vector<uint8_t> kept;
    kept.reserve(au.size());
    const size_t n = au.size();
    size_t unit = 0;  // start of the current unit, its start code included
    auto flush = [&](size_t end) {
        size_t hdr = unit;
        while (hdr < end && au[hdr] == 0)
            ++hdr;
        ++hdr;  // the 01 of the start code
        if (hdr >= end)
            return;
        const int type = rawCodec == 4 ? (au[hdr] >> 1) & 0x3f : au[hdr] & 0x1f;
        const bool sei = rawCodec == 4 ? (type == 39 || type == 40) : type == 6;
        if (!sei)
            kept.insert(kept.end(), au.begin() + static_cast<long>(unit), au.begin() + static_cast<long>(end));
    };
    for (size_t i = 3; i + 2 < n; ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const size_t next = au[i - 1] == 0 ? i - 1 : i;
            if (next > unit) {
                flush(next);
                unit = next;
            }
            i += 2;
        }
    }
    flush(n);
    au.swap(kept);
}

// Appends exactly `bytes` of padding to an access unit: one filler-data unit, or trailing
// zero bytes when there is too little room for one (both allowed after the last unit).
void pad(int rawCodec, std::vector<uint8_t> &au, size_t bytes)
{
    const size_t header = rawCodec == 4 ? 2 : 1;
    if (bytes < 4 + header + 1) {
        au.insert(au.end(), bytes, 0);
        return;
    }
    const uint8_t start[4] = {0, 0, 0, 1};
    au.insert(au.end(), start, start + 4);
    if (rawCodec == 4) {
        au.push_back(38 << 1);  // FD_NUT, layer 0
        au.push_back(1);        // temporal id 0
    } else {
        au.push_back(12);  // filler data
    }
    au.insert(au.end(), bytes - 4 - header - 1, 0xFF);
    au.push_back(0x80);  // stop bit
}

struct Group {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<bool> keys;
    size_t bytes = 0;
};

// Encodes `count` pictures from frame `first` (time stamps from `startMs`) with a fresh
// encoder, so the bytes depend on nothing before the group.
bool encodeGroup(const StreamConfig &v, int64_t startMs, int64_t first, int count, int crf, Group &g)
{
    VideoEncoder enc;
    if (!enc.open(v.codec, v.width, v.height, v.fps, std::max(1, v.fps), crf))
        return false;
    g = Group();
    std::vector<uint8_t> au;
    for (int k = 0; k < count; ++k) {
        const int64_t t = startMs + (first + k) * 1000 / v.fps;
        bool key = false;
        if (!enc.encode(static_cast<uint64_t>(t), k == 0, au, key))
            return false;
        dropSei(v.codec, au);
        g.bytes += au.size();
        g.pictures.push_back(au);
        g.keys.push_back(key);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------ shared media

std::shared_ptr<const RecordingMedia::VideoBudget> RecordingMedia::videoBudget(const StreamConfig &v)
{
    const std::string key = std::to_string(v.codec) + "/" + std::to_string(v.width) + "x" + std::to_string(v.height) +
                            "@" + std::to_string(v.fps);
    std::shared_ptr<Slot<VideoBudget>> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &s = video_[key];
        if (!s)
            s = std::make_shared<Slot<VideoBudget>>();
        slot = s;
    }
    std::call_once(slot->once, [&] {
        auto b = std::make_shared<VideoBudget>();
        const int perGroup = std::max(1, v.fps);
        int keyMax = 0;
        int otherMax = 0;
        b->ok = v.fps >= 1;
        for (int g = 0; g < 2 && b->ok; ++g) {
            Group group;
            b->ok = encodeGroup(v, static_cast<int64_t>(kCalibrationMs), int64_t{g} * perGroup, perGroup, -1, group);
            if (!b->ok)
                break;
            const int keyBytes = static_cast<int>(group.pictures[0].size());
            keyMax = std::max(keyMax, keyBytes);
            if (perGroup > 1)
                otherMax = std::max(otherMax, static_cast<int>((group.bytes - keyBytes + perGroup - 2) / (perGroup - 1)));
        }
        // Room for pictures busier than the calibration's (other time marks): a quarter
        // more and a little; a group that still does not fit is made more coarsely.
        b->keyBytes = keyMax + keyMax / 4 + 256;
        b->otherBytes = perGroup > 1 ? otherMax + otherMax / 4 + 32 : 0;
        slot->value = b;
    });
    return slot->value;
}

std::shared_ptr<const RecordingMedia::AudioCycle> RecordingMedia::audioCycle(int rawCodec, int rate)
{
    const std::string key = std::to_string(rawCodec) + "/" + std::to_string(rate);
    std::shared_ptr<Slot<AudioCycle>> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &s = audio_[key];
        if (!s)
            s = std::make_shared<Slot<AudioCycle>>();
        slot = s;
    }
    std::call_once(slot->once, [&] {
        auto c = std::make_shared<AudioCycle>();
        AudioEncoder enc;
        if (enc.open(rawCodec, rate)) {
            // The tone repeats every `period` samples; the blocks repeat when a whole number
            // of blocks spans a whole number of periods.
            const int period = rate / std::gcd(rate, 440);
            const int blocks = std::min(kMaxCycleBlocks, std::max(1, period / std::gcd(period, enc.blockSamples())));
            // Two cycles and a few blocks: the encoder is past its start-up when the last
            // cycle is taken.
            std::vector<std::vector<uint8_t>> out;
            std::vector<uint8_t> block;
            for (int i = 0; i < 2 * blocks + 4; ++i)
                if (enc.encode(block) && !block.empty())
                    out.push_back(block);
            if (static_cast<int>(out.size()) >= blocks) {
                c->blocks.assign(out.end() - blocks, out.end());
                c->frameType = enc.frameType();
                c->blockMs = std::max(1, enc.blockMs());
                c->prefix.push_back(0);
                for (const auto &b : c->blocks)
                    c->prefix.push_back(c->prefix.back() + b.size());
                c->ok = true;
            }
        }
        slot->value = c;
    });
    return slot->value;
}

// ------------------------------------------------------------------ one file

std::shared_ptr<const RecordingFile> RecordingFile::make(RecordingMedia &media, const DeviceConfig &dev,
                                                         const ChannelConfig &ch, time_t from, time_t to)
{
    if (to <= from || ch.record.fps < 1)
        return nullptr;
    std::shared_ptr<RecordingFile> f(new RecordingFile);
    f->sn_ = dev.sn;
    f->video_ = ch.record;
    f->audioCodec_ = ch.audioCodec;
    f->audioRate_ = ch.audioCodec >= 0 ? ch.audioRate : 0;
    f->startMs_ = static_cast<int64_t>(from) * 1000;
    f->endMs_ = static_cast<int64_t>(to) * 1000;
    f->budget_ = media.videoBudget(ch.record);
    if (!f->budget_ || !f->budget_->ok)
        return nullptr;
    if (ch.audioCodec >= 0) {
        auto cycle = media.audioCycle(ch.audioCodec, ch.audioRate);
        if (cycle && cycle->ok)
            f->audio_ = cycle;
    }
    const StreamConfig &v = ch.record;
    // Picture i is stamped startMs + i * 1000 / fps (whole ms) and lies before endMs.
    f->frames_ = ((f->endMs_ - f->startMs_) * v.fps + 999) / 1000;
    f->groupFrames_ = std::max(1, v.fps);

    std::vector<uint8_t> &out = f->head_;
    out.assign(kHeaderBytes, 0);
    auto put32 = [&](size_t off, int32_t x) { std::memcpy(out.data() + off, &x, 4); };
    auto put64 = [&](size_t off, int64_t x) { std::memcpy(out.data() + off, &x, 8); };
    std::memcpy(out.data(), "hmv v2.0", 8);
    put32(32, static_cast<int32_t>(kHeaderBytes));
    put32(36, v.codec);
    put32(40, v.fps);
    put32(44, v.width & ~1);
    put32(48, v.height & ~1);
    put32(52, ch.audioCodec);
    put32(56, 1);
    put32(60, f->audioRate_);
    put32(64, static_cast<int32_t>(to - from));
    put64(68, f->startMs_);
    put64(76, f->endMs_);
    std::memcpy(out.data() + 88, dev.sn.data(), std::min<size_t>(dev.sn.size(), 67));
    if (f->audio_) {
        const int32_t fmt[4] = {1, f->audio_->frameType, ch.audioRate, 0};
        putRecord(out, 102, f->startMs_, reinterpret_cast<const uint8_t *>(fmt), sizeof(fmt));
    }

    f->partStart_.push_back(0);
    f->partStart_.push_back(out.size());
    for (int64_t first = 0; first < f->frames_; first += f->groupFrames_) {
        const int count = static_cast<int>(std::min<int64_t>(f->groupFrames_, f->frames_ - first));
        const uint64_t bytes = count * kRecordHeaderBytes + static_cast<uint64_t>(f->groupBudget(count)) +
                               f->audioBytes(f->audioBlocksBefore(first), f->audioBlocksBefore(first + count));
        f->partStart_.push_back(f->partStart_.back() + bytes);
    }
    return f;
}

int RecordingFile::groupBudget(int frames) const
{
    return budget_->keyBytes + (frames - 1) * budget_->otherBytes;
}

size_t RecordingFile::audioBlocksBefore(int64_t frame) const
{
    if (!audio_ || frame <= 0)
        return 0;
    const int64_t sinceStart = frame < frames_ ? frame * 1000 / video_.fps : endMs_ - startMs_;
    return static_cast<size_t>((sinceStart + audio_->blockMs - 1) / audio_->blockMs);
}

uint64_t RecordingFile::audioBytes(size_t fromBlock, size_t toBlock) const
{
    if (!audio_ || toBlock <= fromBlock)
        return 0;
    const size_t n = audio_->blocks.size();
    auto upTo = [&](size_t j) { return (j / n) * audio_->prefix[n] + audio_->prefix[j % n]; };
    return (toBlock - fromBlock) * kRecordHeaderBytes + upTo(toBlock) - upTo(fromBlock);
}

size_t RecordingFile::partAt(uint64_t offset) const
{
    // The last part whose start is at or before the offset.
    auto it = std::upper_bound(partStart_.begin(), partStart_.end(), offset);
    return static_cast<size_t>(it - partStart_.begin()) - 1;
}

bool RecordingFile::makePart(size_t part, std::vector<uint8_t> &out) const
{
    out.clear();
    if (part >= partCount())
        return false;
    if (part == 0) {
        out = head_;
        return true;
    }
    const int64_t first = static_cast<int64_t>(part - 1) * groupFrames_;
    const int count = static_cast<int>(std::min<int64_t>(groupFrames_, frames_ - first));
    const size_t budget = static_cast<size_t>(groupBudget(count));
    Group g;
    for (int crf : kCoarser) {
        if (!encodeGroup(video_, startMs_, first, count, crf, g))
            return false;
        if (g.bytes <= budget)
            break;
    }
    // Even the coarsest pictures too big (never seen with the budget's margin): the last
    // pictures are cut, which keeps every offset of the file where it was announced.
    for (int k = count - 1; g.bytes > budget && k >= 0; --k) {
        const size_t cut = std::min(g.bytes - budget, g.pictures[k].size());
        g.pictures[k].resize(g.pictures[k].size() - cut);
        g.bytes -= cut;
    }
    pad(video_.codec, g.pictures[count - 1], budget - g.bytes);

    out.reserve(static_cast<size_t>(partStart_[part + 1] - partStart_[part]));
    size_t block = audioBlocksBefore(first);
    for (int k = 0; k < count; ++k) {
        const int64_t t = startMs_ + (first + k) * 1000 / video_.fps;
        const auto &p = g.pictures[k];
        putRecord(out, hmvVideoType(video_.codec, g.keys[k]), t, p.data(), p.size());
        for (const size_t upTo = audioBlocksBefore(first + k + 1); block < upTo; ++block) {
            const auto &b = audio_->blocks[block % audio_->blocks.size()];
            putRecord(out, hmvAudioType(audio_->frameType), startMs_ + static_cast<int64_t>(block) * audio_->blockMs,
                      b.data(), b.size());
        }
    }
    return out.size() == partStart_[part + 1] - partStart_[part];
}

// ------------------------------------------------------------------ streaming a file

RecordingStream::RecordingStream(std::shared_ptr<const RecordingFile> file, size_t firstPart, int threads,
                                 size_t ahead)
    : file_(std::move(file)), ahead_(std::max<size_t>(1, ahead)), assigned_(firstPart), taken_(firstPart)
{
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] { run(); });
}

RecordingStream::~RecordingStream()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto &t : threads_)
        t.join();
}

void RecordingStream::run()
{
    nameThread("dv-enc");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] {
            return closing_ || failed_ || assigned_ >= file_->partCount() || assigned_ < taken_ + ahead_;
        });
        if (closing_ || failed_ || assigned_ >= file_->partCount())
            return;
        const size_t part = assigned_++;
        lock.unlock();
        std::vector<uint8_t> bytes;
        const bool ok = file_->makePart(part, bytes);
        lock.lock();
        if (ok)
            made_[part] = std::move(bytes);
        else
            failed_ = true;
        changed_.notify_all();
    }
}

bool RecordingStream::next(std::vector<uint8_t> &out, const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_ >= file_->partCount())
        return false;
    while (!made_.count(taken_)) {
        if (failed_ || stop)
            return false;
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    out = std::move(made_[taken_]);
    made_.erase(taken_++);
    changed_.notify_all();
    return true;
}

}  // namespace devsim
