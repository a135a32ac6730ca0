// The MP4 recorder through its exports and through the recorder class: files are read
// back with libavformat (tracks, tags, sample times and counts, key flags) and their AAC
// decoded with libavcodec where silence matters.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures.h"
#include "include/EasyAACEncoderAPI.h"
#include "tarvel/mp4/ByteRing.h"
#include "tarvel/mp4/Mp4EncImpl.h"
#include "tarvel/mp4/Mp4Muxer.h"
#include "tarvel/mp4/NalUnits.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace tarveltest;

namespace {

// ---- reading files back ----

struct TrackInfo {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    uint32_t tag = 0;
    int sampleRate = 0, channels = 0, width = 0, height = 0;
    std::vector<int64_t> dtsMs;
    std::vector<bool> key;
    std::vector<std::vector<uint8_t>> samples;
};

std::vector<TrackInfo> probe(const std::string &path)
{
    std::vector<TrackInfo> tracks;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return tracks;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters *par = fmt->streams[i]->codecpar;
        TrackInfo t;
        t.type = par->codec_type;
        t.codec = par->codec_id;
        t.tag = par->codec_tag;
        t.sampleRate = par->sample_rate;
        t.channels = par->ch_layout.nb_channels;
        t.width = par->width;
        t.height = par->height;
        tracks.push_back(t);
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        TrackInfo &t = tracks[pkt->stream_index];
        t.dtsMs.push_back(av_rescale_q(pkt->dts, fmt->streams[pkt->stream_index]->time_base, AVRational{1, 1000}));
        t.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        t.samples.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return tracks;
}

const TrackInfo *trackOf(const std::vector<TrackInfo> &tracks, AVMediaType type)
{
    for (const TrackInfo &t : tracks) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

// Largest absolute sample of the decoded AAC track, and how many pictures the video
// track decodes to. -1 when decoding fails.
struct Decoded {
    int pictures = 0;
    double audioPeak = -1;
};

Decoded decodeFile(const std::string &path)
{
    Decoded d;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return d;
    }
    std::vector<AVCodecContext *> ctx(fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodec *dec = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
        ctx[i] = avcodec_alloc_context3(dec);
        avcodec_parameters_to_context(ctx[i], fmt->streams[i]->codecpar);
        avcodec_open2(ctx[i], dec, nullptr);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto drain = [&](AVCodecContext *c) {
        while (avcodec_receive_frame(c, frame) >= 0) {
            if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
                ++d.pictures;
            } else {
                d.audioPeak = std::max(d.audioPeak, 0.0);
                for (int ch = 0; ch < frame->ch_layout.nb_channels; ++ch) {
                    const float *s = reinterpret_cast<const float *>(frame->extended_data[ch]);
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        d.audioPeak = std::max(d.audioPeak, static_cast<double>(std::abs(s[i])));
                    }
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        AVCodecContext *c = ctx[pkt->stream_index];
        if (avcodec_send_packet(c, pkt) >= 0) {
            drain(c);
        }
        av_packet_unref(pkt);
    }
    for (AVCodecContext *c : ctx) {
        avcodec_send_packet(c, nullptr);
        drain(c);
        avcodec_free_context(&c);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return d;
}

// ---- feeding ----

std::string tempPath(const std::string &name)
{
    return ::testing::TempDir() + "tarvel_mp4_" + std::to_string(getpid()) + "_" + name + ".mp4";
}

// Removes the file when the test ends.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &name) : path(tempPath(name)) {}
    ~TempFile() { std::remove(path.c_str()); }
};

struct VideoSource {
    const char *fixture;
    int keyType, predType;
};
constexpr VideoSource kH264{"red.h264", NET_FRAME_H264_I, NET_FRAME_H264_P};
constexpr VideoSource kH265{"blue.hevc", NET_FRAME_H265_I, NET_FRAME_H265_P};
constexpr VideoSource kH264Slices{"slices.h264", NET_FRAME_H264_I, NET_FRAME_H264_P};

enum class Audio { None, G711A, Aac16k };

struct Recording {
    VideoSource video = kH264;
    int frames = 50;          // 40 ms apart, dts from 1000
    Audio audio = Audio::None;
    int audioUntilMs = 1 << 30;  // audio dts limit (a device whose audio stops)
    AudioCodecParams audioParams{SDK_CODEC_G711A, 8000, 1};
    int speed = 1;
};

std::vector<std::vector<uint8_t>> audioChunks(Audio audio, int &stepMs, int &frameType)
{
    std::vector<std::vector<uint8_t>> chunks;
    if (audio == Audio::G711A) {
        const std::vector<uint8_t> all = readFile(fixturePath("tone.alaw"));
        for (size_t off = 0; off + 320 <= all.size(); off += 320) {
            chunks.emplace_back(all.begin() + off, all.begin() + off + 320);  // 40 ms
        }
        stepMs = 40;
        frameType = NET_FRAME_G711A;
    } else if (audio == Audio::Aac16k) {
        for (MediaPacket &p : readPackets(fixturePath("tone16k.aac"))) {
            chunks.push_back(std::move(p.bytes));  // 1024 samples: 64 ms
        }
        stepMs = 64;
        frameType = NET_FRAME_AAC;
    }
    return chunks;
}

// Feeds a recording through the exports; returns the first failing result or 0.
int record(const std::string &path, const Recording &r)
{
    std::vector<MediaPacket> video = readPackets(fixturePath(r.video.fixture));
    int stepMs = 0, audioType = 0;
    std::vector<std::vector<uint8_t>> audio = audioChunks(r.audio, stepMs, audioType);
    if (video.empty() || (r.audio != Audio::None && audio.empty())) {
        return -1;
    }
    unsigned h = 0;
    int ret = TARVEL_Mp4CreateEncoder(path.c_str(), &h);
    if (ret != 0) {
        return ret;
    }
    const VideoCodecParams vp{r.video.keyType == NET_FRAME_H264_I ? SDK_CODEC_H264 : SDK_CODEC_H265, 96, 64, 25, 0, 0};
    TARVEL_Mp4InitVideoParams(h, &vp);
    TARVEL_Mp4InitAudioParams(h, &r.audioParams);
    int64_t audioDts = 1000;
    size_t audioIndex = 0;
    for (int i = 0; i < r.frames && ret == 0; ++i) {
        const int64_t dts = 1000 + 40 * i;
        MediaPacket &p = video[i % video.size()];
        AVRawPacket in = rawPacket(p.bytes, p.key ? r.video.keyType : r.video.predType, dts);
        TARVEL_Mp4SetAVSpeed(h, r.speed);
        ret = TARVEL_Mp4Encode(h, &in);
        while (!audio.empty() && audioDts <= dts && audioDts < r.audioUntilMs && ret == 0) {
            AVRawPacket a = rawPacket(audio[audioIndex++ % audio.size()], audioType, audioDts);
            ret = TARVEL_Mp4Encode(h, &a);
            audioDts += stepMs;
        }
    }
    TARVEL_Mp4ReleaseEncoder(h);
    return ret;
}

class Mp4Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TARVEL_Init(), 0); }
};

// ---- files ----

struct FileCase {
    const char *name;
    Recording recording;
    AVCodecID videoCodec;
    uint32_t videoTag;
    int audioRate;
    int audioSteps;    // AAC samples expected
    int audioStepMs;   // their spacing
    bool silent;       // the AAC decodes to silence
};

class Mp4FileTest : public Mp4Test, public ::testing::WithParamInterface<FileCase> {};

// 2 s of G.711 at 8000 Hz: 32000 PCM bytes = 15 AAC input frames of 2048 bytes; the
// encoder holds back its first, so 14 samples 128 ms apart. 2 s of 16 kHz AAC input
// (31 frames of 1024 samples) gives 30 samples 64 ms apart. Video only for 6 s: ten
// 100 ms silences at 1040 ms, thirty more at 4040 ms (3 s past the anchor at 1000 ms).
const FileCase kFileCases[] = {
    {"H264G711", {kH264, 50, Audio::G711A}, AV_CODEC_ID_H264, MKTAG('a', 'v', 'c', '1'), 8000, 14, 128, false},
    {"H265Aac", {kH265, 50, Audio::Aac16k, 1 << 30, {SDK_CODEC_AAC, 16000, 1}}, AV_CODEC_ID_HEVC,
     MKTAG('h', 'v', 'c', '1'), 16000, 30, 64, false},
    {"VideoOnly", {kH264, 150, Audio::None}, AV_CODEC_ID_H264, MKTAG('a', 'v', 'c', '1'), 8000, 30, 128, true},
    // 44100 Hz and 0 channels are stored as 8000 Hz mono.
    {"OddAudioParams", {kH264, 50, Audio::G711A, 1 << 30, {SDK_CODEC_G711A, 44100, 0}}, AV_CODEC_ID_H264,
     MKTAG('a', 'v', 'c', '1'), 8000, 14, 128, false},
    {"TwoSlicesPerPicture", {kH264Slices, 50, Audio::None}, AV_CODEC_ID_H264, MKTAG('a', 'v', 'c', '1'), 8000, 6, 128,
     true},
};

TEST_P(Mp4FileTest, ReadsBackWithExpectedTracksAndSamples)
{
    const FileCase &c = GetParam();
    TempFile file(c.name);
    ASSERT_EQ(record(file.path, c.recording), 0);

    const std::vector<TrackInfo> tracks = probe(file.path);
    ASSERT_EQ(tracks.size(), 2u);
    const TrackInfo *video = trackOf(tracks, AVMEDIA_TYPE_VIDEO);
    const TrackInfo *audio = trackOf(tracks, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);

    EXPECT_EQ(video->codec, c.videoCodec);
    EXPECT_EQ(video->tag, c.videoTag);
    EXPECT_EQ(video->width, 96);
    EXPECT_EQ(video->height, 64);
    // One sample per picture, 40 ms apart from 0, the first a key frame; key frames
    // where the source had them (every fifth picture).
    ASSERT_EQ(video->dtsMs.size(), static_cast<size_t>(c.recording.frames));
    for (size_t i = 0; i < video->dtsMs.size(); ++i) {
        EXPECT_EQ(video->dtsMs[i], static_cast<int64_t>(40 * i)) << "sample " << i;
        EXPECT_EQ(video->key[i], i % 5 == 0) << "sample " << i;
    }

    EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(audio->tag, MKTAG('m', 'p', '4', 'a'));
    EXPECT_EQ(audio->sampleRate, c.audioRate);
    EXPECT_EQ(audio->channels, 1);
    ASSERT_EQ(audio->dtsMs.size(), static_cast<size_t>(c.audioSteps));
    for (size_t i = 1; i < audio->dtsMs.size(); ++i) {
        EXPECT_EQ(audio->dtsMs[i] - audio->dtsMs[i - 1], c.audioStepMs) << "sample " << i;
    }

    const Decoded d = decodeFile(file.path);
    EXPECT_EQ(d.pictures, c.recording.frames);
    if (c.audioSteps > 0) {
        if (c.silent) {
            EXPECT_LT(d.audioPeak, 1e-3);
            EXPECT_GE(d.audioPeak, 0);
        } else {
            EXPECT_GT(d.audioPeak, 0.05);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, Mp4FileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Audio that stops after a second is continued with silence once the video runs 3 s
// ahead of it, so the audio track keeps up with the video.
TEST_F(Mp4Test, SilenceFillsWhereDeviceAudioStops)
{
    TempFile file("gap");
    Recording r{kH264, 200, Audio::G711A, 2000};  // audio for the first second of 8
    ASSERT_EQ(record(file.path, r), 0);
    const auto tracks = probe(file.path);
    const TrackInfo *audio = trackOf(tracks, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(audio);
    ASSERT_FALSE(audio->dtsMs.empty());
    // Without the fill the audio would end near 1 s.
    EXPECT_GE(audio->dtsMs.back(), 7960 - 3000 - 2 * 128);
    EXPECT_LE(audio->dtsMs.back(), 7960 + 128);
}

// ---- time stamps ----

struct StampCase {
    const char *name;
    std::vector<std::pair<int64_t, int>> input;  // dts, speed
    std::vector<int64_t> expected;
};

class Mp4StampTest : public Mp4Test, public ::testing::WithParamInterface<StampCase> {};

TEST_P(Mp4StampTest, VideoTimeStampsAreRebasedAndDividedBySpeed)
{
    const StampCase &c = GetParam();
    TempFile file(c.name);
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    ASSERT_GE(video.size(), 5u);
    unsigned h = 0;
    ASSERT_EQ(TARVEL_Mp4CreateEncoder(file.path.c_str(), &h), 0);
    for (size_t i = 0; i < c.input.size(); ++i) {
        AVRawPacket in = rawPacket(video[i].bytes, i == 0 ? NET_FRAME_H264_I : NET_FRAME_H264_P, c.input[i].first);
        ASSERT_EQ(TARVEL_Mp4SetAVSpeed(h, c.input[i].second), 0);
        ASSERT_EQ(TARVEL_Mp4Encode(h, &in), 0);
    }
    ASSERT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);
    const auto tracks = probe(file.path);
    const TrackInfo *v = trackOf(tracks, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dtsMs, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Mp4StampTest,
    ::testing::Values(StampCase{"Speed1", {{1000, 1}, {1040, 1}, {1080, 1}}, {0, 40, 80}},
                      StampCase{"Speed2", {{1000, 2}, {1040, 2}, {1080, 2}}, {0, 20, 40}},
                      StampCase{"GapAtSpeed1", {{1000, 1}, {5000, 1}}, {0, 10}},
                      StampCase{"GapAtSpeed4", {{1000, 4}, {5000, 4}}, {0, 1000}},
                      StampCase{"Backwards", {{1000, 1}, {900, 1}}, {0, 10}},
                      StampCase{"SpeedChange", {{1000, 1}, {1040, 2}, {1080, 2}}, {0, 10, 30}},
                      StampCase{"ZeroSpeedIgnored", {{1000, 1}, {1040, 0}}, {0, 40}}),
    [](const auto &info) { return std::string(info.param.name); });

// At speed 4 each AAC frame of 2048 bytes at 16 bytes per ms advances by 2048 / (4 x 16)
// = 32 ms. The audio is fed between two video frames, so no silence is mixed in.
TEST_F(Mp4Test, AudioStepsBy32MsAtSpeed4)
{
    TempFile file("speed4");
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    int step = 0, type = 0;
    std::vector<std::vector<uint8_t>> audio = audioChunks(Audio::G711A, step, type);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    unsigned h = 0;
    ASSERT_EQ(TARVEL_Mp4CreateEncoder(file.path.c_str(), &h), 0);
    const AudioCodecParams ap{SDK_CODEC_G711A, 8000, 1};
    TARVEL_Mp4InitAudioParams(h, &ap);
    TARVEL_Mp4SetAVSpeed(h, 4);
    AVRawPacket key = rawPacket(video[0].bytes, NET_FRAME_H264_I, 1000);
    ASSERT_EQ(TARVEL_Mp4Encode(h, &key), 0);
    for (int i = 0; i < 100; ++i) {  // 4 s of audio: 32000 samples, 8000 after Sonic
        AVRawPacket a = rawPacket(audio[i % audio.size()], type, 1000 + 40 * i);
        ASSERT_EQ(TARVEL_Mp4Encode(h, &a), 0);
    }
    AVRawPacket next = rawPacket(video[1].bytes, NET_FRAME_H264_P, 1040);
    ASSERT_EQ(TARVEL_Mp4Encode(h, &next), 0);
    ASSERT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);

    const auto tracks = probe(file.path);
    const TrackInfo *a = trackOf(tracks, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(a);
    ASSERT_GE(a->dtsMs.size(), 5u);
    EXPECT_EQ(a->dtsMs.front(), 32);  // the first frame is the encoder's look-ahead
    for (size_t i = 1; i < a->dtsMs.size(); ++i) {
        EXPECT_EQ(a->dtsMs[i] - a->dtsMs[i - 1], 32) << "sample " << i;
    }
}

// A rate change of the device's audio is converted back to the initial rate: the track
// stays 8000 Hz and keeps its pace (2 s of G.711, then 2 s of 16 kHz AAC).
TEST_F(Mp4Test, ResetToAnotherRateResamplesToTheInitialRate)
{
    TempFile file("reset");
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    int gStep = 0, gType = 0, aStep = 0, aType = 0;
    auto g711 = audioChunks(Audio::G711A, gStep, gType);
    auto aac = audioChunks(Audio::Aac16k, aStep, aType);
    unsigned h = 0;
    ASSERT_EQ(TARVEL_Mp4CreateEncoder(file.path.c_str(), &h), 0);
    const AudioCodecParams initial{SDK_CODEC_G711A, 8000, 1};
    ASSERT_EQ(TARVEL_Mp4InitAudioParams(h, &initial), 0);
    const AudioCodecParams ignored{SDK_CODEC_AAC, 16000, 2};
    ASSERT_EQ(TARVEL_Mp4InitAudioParams(h, &ignored), 0);  // only the first call counts
    int64_t audioDts = 1000;
    size_t ai = 0;
    bool reset = false;
    for (int i = 0; i < 100; ++i) {
        const int64_t dts = 1000 + 40 * i;
        AVRawPacket v = rawPacket(video[i % video.size()].bytes, i % 5 == 0 ? NET_FRAME_H264_I : NET_FRAME_H264_P, dts);
        ASSERT_EQ(TARVEL_Mp4Encode(h, &v), 0);
        while (audioDts <= dts) {
            if (audioDts >= 3000 && !reset) {
                const AudioCodecParams changed{SDK_CODEC_AAC, 16000, 1};
                ASSERT_EQ(TARVEL_Mp4ResetAudioParams(h, &changed), 0);
                reset = true;
                ai = 0;
            }
            AVRawPacket a = reset ? rawPacket(aac[ai++ % aac.size()], aType, audioDts)
                                  : rawPacket(g711[ai++ % g711.size()], gType, audioDts);
            ASSERT_EQ(TARVEL_Mp4Encode(h, &a), 0);
            audioDts += reset ? aStep : gStep;
        }
    }
    ASSERT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);
    const auto tracks = probe(file.path);
    const TrackInfo *a = trackOf(tracks, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleRate, 8000);
    EXPECT_EQ(a->channels, 1);
    // About 4 s at 8000 Hz: 31 input frames (30 samples), give or take the resampler's
    // delay and Sonic's buffering.
    EXPECT_GE(a->dtsMs.size(), 28u);
    EXPECT_LE(a->dtsMs.size(), 31u);
    EXPECT_GT(decodeFile(file.path).audioPeak, 0.05);
}

// ---- gate, arguments, errors ----

TEST_F(Mp4Test, PacketsBeforeTheFirstKeyFrameAreRefused)
{
    TempFile file("gate");
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    std::vector<uint8_t> alaw(320, 0xd5);
    unsigned h = 0;
    ASSERT_EQ(TARVEL_Mp4CreateEncoder(file.path.c_str(), &h), 0);
    AVRawPacket p = rawPacket(video[1].bytes, NET_FRAME_H264_P, 960);
    AVRawPacket a = rawPacket(alaw, NET_FRAME_G711A, 980);
    EXPECT_EQ(TARVEL_Mp4Encode(h, &p), SDK_ERR_FRAME_DATA);
    EXPECT_EQ(TARVEL_Mp4Encode(h, &a), SDK_ERR_FRAME_DATA);

    // A key frame without its parameter sets cannot make the track.
    std::vector<uint8_t> sliceOnly;
    std::vector<codec::NalUnit> units;
    codec::splitNalUnits(video[0].bytes.data(), video[0].bytes.size(), units);
    for (const codec::NalUnit &u : units) {
        if (codec::h264NalType(u) == 5) {
            sliceOnly.insert(sliceOnly.end(), u.data, u.data + u.size);
        }
    }
    ASSERT_FALSE(sliceOnly.empty());
    AVRawPacket bare = rawPacket(sliceOnly, NET_FRAME_H264_I, 990);
    EXPECT_EQ(TARVEL_Mp4Encode(h, &bare), SDK_ERR_TRACK_INIT);

    AVRawPacket key = rawPacket(video[0].bytes, NET_FRAME_H264_I, 1000);
    EXPECT_EQ(TARVEL_Mp4Encode(h, &key), 0);
    AVRawPacket notice = rawPacket(alaw, NET_FRAME_AUDIO_FORMAT, 1010);
    EXPECT_EQ(TARVEL_Mp4Encode(h, &notice), 0);  // not media: ignored
    AVRawPacket next = rawPacket(video[1].bytes, NET_FRAME_H264_P, 1040);
    EXPECT_EQ(TARVEL_Mp4Encode(h, &next), 0);
    ASSERT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);

    const auto tracks = probe(file.path);
    const TrackInfo *v = trackOf(tracks, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dtsMs, (std::vector<int64_t>{0, 40}));
    EXPECT_TRUE(v->key[0]);
}

TEST_F(Mp4Test, ExportsCheckArgumentsAndHandles)
{
    unsigned h = 0;
    const AudioCodecParams ap{SDK_CODEC_G711A, 8000, 1};
    const VideoCodecParams vp{SDK_CODEC_H264, 96, 64, 25, 0, 0};
    AVRawPacket p{};
    EXPECT_EQ(TARVEL_Mp4CreateEncoder(nullptr, &h), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4CreateEncoder("x.mp4", nullptr), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4CreateEncoder("", &h), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4CreateEncoder("/nonexistent-dir/x.mp4", &h), SDK_ERR_FILE_FAILED);
    EXPECT_EQ(h, 0u);  // no handle on failure

    TempFile file("args");
    ASSERT_EQ(TARVEL_Mp4CreateEncoder(file.path.c_str(), &h), 0);
    EXPECT_GE(h, 10000000u);
    EXPECT_EQ(TARVEL_Mp4InitVideoParams(h, nullptr), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4InitAudioParams(h, nullptr), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4ResetAudioParams(h, nullptr), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4Encode(h, nullptr), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(TARVEL_Mp4Encode(h + 1000, nullptr), SDK_ERR_INVALID_PARAM);  // null checked first
    EXPECT_EQ(TARVEL_Mp4InitVideoParams(h + 1000, &vp), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(TARVEL_Mp4InitAudioParams(h + 1000, &ap), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(TARVEL_Mp4ResetAudioParams(h + 1000, &ap), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(TARVEL_Mp4SetAVSpeed(h + 1000, 2), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(TARVEL_Mp4Encode(h + 1000, &p), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(TARVEL_Mp4InitVideoParams(h, &vp), 0);
    EXPECT_EQ(TARVEL_Mp4SetAVSpeed(h, -3), 0);
    EXPECT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);
    EXPECT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);  // unknown now: still 0
    EXPECT_EQ(TARVEL_Mp4Encode(h, &p), SDK_ERR_INVALID_HANDLE);
}

// Release before any key frame: the writer never started, so there is nothing to join.
// A file whose writes fail (disk full: /dev/full answers ENOSPC) is reported by the
// release, not called finished; a file that was written whole releases with 0.
TEST_F(Mp4Test, ReleaseReportsAFailedWriteOfTheFile)
{
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    ASSERT_GE(video.size(), 5u);
    TempFile good("release_ok");
    for (const std::string &path : {std::string("/dev/full"), good.path}) {
        unsigned h = 0;
        ASSERT_EQ(TARVEL_Mp4CreateEncoder(path.c_str(), &h), 0) << path;
        for (size_t i = 0; i < 50; ++i) {
            MediaPacket &p = video[i % video.size()];
            AVRawPacket in = rawPacket(p.bytes, i == 0 ? NET_FRAME_H264_I : NET_FRAME_H264_P, 1000 + 40 * i);
            TARVEL_Mp4Encode(h, &in);
        }
        EXPECT_EQ(TARVEL_Mp4ReleaseEncoder(h), path == good.path ? SDK_OK : SDK_ERR_MP4_WRITE) << path;
    }
}

TEST_F(Mp4Test, ReleaseBeforeAnyKeyFrameReturns)
{
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    for (int fed = 0; fed < 2; ++fed) {
        TempFile file("nokey" + std::to_string(fed));
        unsigned h = 0;
        ASSERT_EQ(TARVEL_Mp4CreateEncoder(file.path.c_str(), &h), 0);
        if (fed) {
            AVRawPacket p = rawPacket(video[1].bytes, NET_FRAME_H264_P, 0);
            ASSERT_EQ(TARVEL_Mp4Encode(h, &p), SDK_ERR_FRAME_DATA);
        }
        EXPECT_EQ(TARVEL_Mp4ReleaseEncoder(h), 0);
    }
}

// ---- the recorder class: fault injection and the bounded queue ----

// Fails the first header write, as a full disk or a rejected parameter set would.
class FailingMuxer : public codec::Mp4Muxer {
public:
    int failures = 1;

protected:
    int writeHeader(AVFormatContext *ctx) override
    {
        if (failures > 0) {
            --failures;
            return AVERROR(EIO);
        }
        return codec::Mp4Muxer::writeHeader(ctx);
    }
};

codec::CodecInitParams audioInit(const AudioCodecParams &p)
{
    codec::CodecInitParams init{};
    init.isAudio = 1;
    init.audio = p;
    return init;
}

TEST(Mp4EncImplTest, RetryAfterFailedTrackSetUpAddsEachTrackOnce)
{
    TempFile file("retry");
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    auto muxer = std::make_shared<FailingMuxer>();
    auto impl = std::make_shared<codec::Mp4EncImpl>(muxer);
    ASSERT_EQ(impl->open(file.path), 0);
    impl->init(audioInit({SDK_CODEC_G711A, 8000, 1}));
    AVRawPacket out{};
    AVRawPacket key = rawPacket(video[0].bytes, NET_FRAME_H264_I, 1000);
    EXPECT_EQ(impl->encode(key, out), SDK_ERR_CODEC_EXCEPTION);
    EXPECT_EQ(muxer->trackCount(), 0u);
    AVRawPacket p = rawPacket(video[1].bytes, NET_FRAME_H264_P, 1040);
    EXPECT_EQ(impl->encode(p, out), SDK_ERR_FRAME_DATA);  // still waiting for a key frame
    AVRawPacket key2 = rawPacket(video[5].bytes, NET_FRAME_H264_I, 1200);
    EXPECT_EQ(impl->encode(key2, out), 0);
    EXPECT_EQ(muxer->trackCount(), 2u);  // one video and one audio track, not three or four
    AVRawPacket p2 = rawPacket(video[6].bytes, NET_FRAME_H264_P, 1240);
    EXPECT_EQ(impl->encode(p2, out), 0);
    impl->release();
    impl.reset();
    muxer.reset();  // the last owner of the muxer closes the file

    // (A track without samples, like this short recording's audio, is left out of the file.)
    const auto tracks = probe(file.path);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(tracks[0].dtsMs, (std::vector<int64_t>{0, 40}));
}

// Input far faster than the writer: the caller waits for room instead of queueing
// without bound, and nothing is dropped. Each picture carries 8 KiB of SEI (which the
// writer leaves out of the file); one carries more than the whole bound.
TEST(Mp4EncImplTest, QueueIsBoundedByBytesAndLosesNothing)
{
    TempFile file("bounded");
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    auto impl = std::make_shared<codec::Mp4EncImpl>();
    ASSERT_EQ(impl->open(file.path), 0);
    const size_t limit = 64 * 1024;
    impl->setQueueLimit(limit);
    const int frames = 300;
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> bytes = {0, 0, 0, 1, 6};  // SEI
        bytes.resize(i == 100 ? 2 * limit : 8192, 0x55);
        const MediaPacket &src = video[i % video.size()];
        bytes.insert(bytes.end(), src.bytes.begin(), src.bytes.end());
        AVRawPacket in = rawPacket(bytes, src.key ? NET_FRAME_H264_I : NET_FRAME_H264_P, 1000 + 40 * i);
        AVRawPacket out{};
        ASSERT_EQ(impl->encode(in, out), 0) << "frame " << i;
    }
    impl->release();
    EXPECT_LE(impl->peakQueuedBytes(), 2 * limit + 1024);
    impl.reset();
    const auto tracks = probe(file.path);
    const TrackInfo *v = trackOf(tracks, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dtsMs.size(), static_cast<size_t>(frames));
}

// Forty seconds of G.711 beside the video through a queue bound far below one second of
// input: the caller waits on the writer and the writer on the AAC encoder thread, and
// every frame still reaches the file, 128 ms apart, with nothing left behind at release. A hang fails the test at the deadline.
TEST(Mp4EncImplTest, AudioThroughASmallQueueReachesTheFileComplete)
{
    TempFile file("audioflood");
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    const std::vector<uint8_t> alaw = readFile(fixturePath("tone.alaw"));
    ASSERT_FALSE(video.empty());
    ASSERT_GE(alaw.size(), 320u);
    const int frames = 1000;  // 40 s at 25 per second, one 40 ms G.711 block each
    auto run = [&] {
        auto impl = std::make_shared<codec::Mp4EncImpl>();
        if (impl->open(file.path) != 0) {
            return false;
        }
        impl->setQueueLimit(4096);
        codec::CodecInitParams init{};
        init.isAudio = 1;
        init.audio = AudioCodecParams{SDK_CODEC_G711A, 8000, 1};
        impl->init(init);
        std::vector<uint8_t> block(320);
        bool ok = true;
        for (int i = 0; i < frames && ok; ++i) {
            MediaPacket &p = video[i % video.size()];
            AVRawPacket v = rawPacket(p.bytes, p.key ? NET_FRAME_H264_I : NET_FRAME_H264_P, 1000 + 40 * i);
            const size_t off = (static_cast<size_t>(i) * 320) % (alaw.size() - 319);
            block.assign(alaw.begin() + off, alaw.begin() + off + 320);
            AVRawPacket a = rawPacket(block, NET_FRAME_G711A, 1000 + 40 * i);
            AVRawPacket out{};
            ok = impl->encode(v, out) == 0 && impl->encode(a, out) == 0;
        }
        impl->release();
        return ok;
    };
    auto done = std::async(std::launch::async, run);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "recording with a small queue hangs";
        std::fflush(nullptr);
        std::_Exit(1);  // a hung writer cannot be joined
    }
    ASSERT_TRUE(done.get());

    const auto tracks = probe(file.path);
    const TrackInfo *v = trackOf(tracks, AVMEDIA_TYPE_VIDEO);
    const TrackInfo *a = trackOf(tracks, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->dtsMs.size(), static_cast<size_t>(frames));
    // 320000 samples = 312 AAC input frames of 1024, stamped 0, 128, ...; the encoder's
    // first call only fills its look-ahead, so the file's audio starts at 128 ms.
    ASSERT_EQ(a->dtsMs.size(), 311u);
    for (size_t i = 0; i < a->dtsMs.size(); ++i) {
        ASSERT_EQ(a->dtsMs[i], static_cast<int64_t>(128 * (i + 1))) << "sample " << i;
    }
}

// Create, encode and release in a loop, on two threads at once: every release must
// return (the writer cannot miss its stop signal). A hang fails the test at the deadline.
TEST_F(Mp4Test, CreateEncodeReleaseLoopNeverHangs)
{
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    ASSERT_GE(video.size(), 5u);
    auto loop = [&video](int thread) {
        std::vector<uint8_t> alaw(320, 0xd5);
        for (int round = 0; round < 40; ++round) {
            TempFile file("loop" + std::to_string(thread) + "_" + std::to_string(round));
            unsigned h = 0;
            if (TARVEL_Mp4CreateEncoder(file.path.c_str(), &h) != 0) {
                return false;
            }
            const AudioCodecParams ap{SDK_CODEC_G711A, 8000, 1};
            TARVEL_Mp4InitAudioParams(h, &ap);
            for (int i = 0; i < round % 4; ++i) {
                std::vector<uint8_t> &bytes = video[i].bytes;
                std::vector<uint8_t> copy(bytes);
                AVRawPacket v = rawPacket(copy, i == 0 ? NET_FRAME_H264_I : NET_FRAME_H264_P, 40 * i);
                AVRawPacket a = rawPacket(alaw, NET_FRAME_G711A, 40 * i);
                TARVEL_Mp4Encode(h, &v);
                TARVEL_Mp4Encode(h, &a);
            }
            TARVEL_Mp4ReleaseEncoder(h);
        }
        return true;
    };
    std::promise<bool> done[2];
    std::thread workers[2];
    for (int t = 0; t < 2; ++t) {
        workers[t] = std::thread([&, t] { done[t].set_value(loop(t)); });
    }
    for (int t = 0; t < 2; ++t) {
        auto future = done[t].get_future();
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "create/encode/release loop hangs";
            std::fflush(nullptr);
            std::_Exit(1);  // a hung writer cannot be joined
        }
        EXPECT_TRUE(future.get());
    }
    for (std::thread &w : workers) {
        w.join();
    }
}

// ---- building blocks ----

TEST(Mp4KitTest, NalSplitterFindsThreeAndFourByteStartCodes)
{
    const std::vector<uint8_t> data = {9, 9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0};
    std::vector<codec::NalUnit> units;
    codec::splitNalUnits(data.data(), data.size(), units);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].prefix, 0u);
    EXPECT_EQ(units[0].size, 2u);
    EXPECT_EQ(units[1].prefix, 4u);
    EXPECT_EQ(codec::h264NalType(units[1]), 7);
    EXPECT_EQ(units[1].payloadSize(), 3u);
    EXPECT_EQ(units[2].prefix, 3u);
    EXPECT_EQ(codec::h264NalType(units[2]), 8);
    EXPECT_EQ(units[2].payloadSize(), 2u);
    EXPECT_EQ(units[3].prefix, 4u);
    EXPECT_EQ(units[3].payloadSize(), 4u);  // a trailing zero stays with the last unit
}

TEST(Mp4KitTest, ByteRingWrapsAndDropsWhatDoesNotFit)
{
    EXPECT_EQ(codec::ByteRing::create(0, 1), nullptr);
    EXPECT_EQ(codec::ByteRing::create(8, 0), nullptr);
    auto ring = codec::ByteRing::create(8, 1);
    ASSERT_TRUE(ring);
    uint8_t out[16] = {};
    const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(ring->write(in, 6), 6u);
    EXPECT_EQ(ring->read(out, 4), 4u);
    EXPECT_EQ(ring->write(in + 6, 4), 4u);  // wraps
    EXPECT_EQ(ring->available(), 6u);
    EXPECT_EQ(ring->write(in, 5), 2u);  // only two fit
    EXPECT_EQ(ring->available(), 8u);
    EXPECT_EQ(ring->read(out, 16), 8u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{5, 6, 7, 8, 9, 10, 1, 2}));
    EXPECT_EQ(ring->available(), 0u);
}

// The kit's exports: G.711 in, ADTS AAC out that FFmpeg decodes at the input's format.
TEST(EasyAacEncoderTest, G711BecomesDecodableAdtsFrames)
{
    InitParam bad{};
    bad.ucAudioCodec = Law_G726;
    bad.ucAudioChannel = 1;
    bad.u32AudioSamplerate = 8000;
    bad.u32PCMBitSize = 16;
    EXPECT_EQ(Easy_AACEncoder_Init(bad), nullptr);
    bad.ucAudioCodec = Law_ALaw;
    bad.u32PCMBitSize = 8;
    EXPECT_EQ(Easy_AACEncoder_Init(bad), nullptr);

    InitParam param{};
    param.ucAudioCodec = Law_ALaw;
    param.ucAudioChannel = 1;
    param.u32AudioSamplerate = 8000;
    param.u32PCMBitSize = 16;
    EasyAACEncoder_Handle enc = Easy_AACEncoder_Init(param);
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> alaw = readFile(fixturePath("tone.alaw"));
    ASSERT_GE(alaw.size(), 2400u);
    std::vector<uint8_t> adts;
    std::vector<uint8_t> out(8 * 775);
    for (int round = 0; round < 4; ++round) {  // 9600 samples: 9 input frames
        unsigned int len = 0;
        const int ret = Easy_AACEncoder_Encode(enc, alaw.data(), 2400, out.data(), &len);
        EXPECT_EQ(ret, len > 0 ? 1 : 0);
        adts.insert(adts.end(), out.begin(), out.begin() + len);
    }
    Easy_AACEncoder_Release(enc);
    unsigned int len = 0;
    EXPECT_EQ(Easy_AACEncoder_Encode(nullptr, alaw.data(), 10, out.data(), &len), -1);

    // Walk the ADTS frames and decode them.
    const AVCodec *dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext *ctx = avcodec_alloc_context3(dec);
    ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int frames = 0, samples = 0;
    size_t off = 0;
    while (off + 7 <= adts.size()) {
        ASSERT_EQ(adts[off], 0xff);
        ASSERT_EQ(adts[off + 1] & 0xf6, 0xf0);
        const size_t length = ((adts[off + 3] & 3) << 11) | (adts[off + 4] << 3) | (adts[off + 5] >> 5);
        ASSERT_LE(off + length, adts.size());
        ASSERT_EQ(av_new_packet(pkt, static_cast<int>(length)), 0);
        std::copy(adts.begin() + off, adts.begin() + off + length, pkt->data);
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->sample_rate, 8000);
            EXPECT_EQ(frame->ch_layout.nb_channels, 1);
            samples += frame->nb_samples;
            av_frame_unref(frame);
        }
        ++frames;
        off += length;
    }
    EXPECT_EQ(off, adts.size());
    EXPECT_EQ(frames, 8);  // nine input frames, the first held back as look-ahead
    EXPECT_EQ(samples, 8 * 1024);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

} // namespace
