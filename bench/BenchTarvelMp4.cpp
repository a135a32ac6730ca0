// bench_tarvel_mp4: a 10-minute H.264 + AAC recording written through the MP4 recorder
// (TARVEL_Mp4Encode as fast as it accepts packets, then TARVEL_Mp4ReleaseEncoder) against
// a direct libavformat remux of the same packets into MP4, in the same run.
//
// A 10-second clip (720p H.264 at about 2 Mbit/s, GOP 2 s, no B-frames; 8000 Hz mono
// AAC, as devices send) is encoded at start with the ffmpeg CLI into a temporary folder
// and repeated with shifted time stamps. Prints wall time, throughput (media seconds per
// second), the ratio recorder / remux and the peak resident memory of each path.
//
// The plain remux copies the device's AAC into the file. The recorder cannot: it stores
// audio the way it stores every device codec, decoded and encoded again to AAC (with
// speed changes, resampling and silence fill on the way). So a second reference, remux +
// transcode, does what a caller of the recorder needs with libavformat and libavcodec
// directly, on one thread: the video remuxed, the AAC decoded and encoded again with the
// recorder's encoder settings. Its ratio is the recorder's own overhead; the first ratio
// is bounded by the encoder's cost.
//
// The audio is a pure 440 Hz tone by default. A pure tone is the AAC encoder's worst
// case: its fast coder cannot spend the bit rate on it, so FFmpeg's rate loop encodes
// every frame up to six times. "room" mixes the tone into a pink-noise floor, as a
// device microphone picks it up.
//
//   bench_tarvel_mp4 [minutes] [tone|room]     (default 10 tone; --help)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "include/TarvelApi.h"
#include "tarvel/mp4/PcmToAac.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    int64_t ms;
    bool key;
};

struct Clip {
    std::vector<Packet> video;  // Annex-B access units
    std::vector<Packet> audio;  // ADTS frames
    std::vector<uint8_t> videoExtradata;
    AVCodecParameters *videoPar = nullptr;
    AVCodecParameters *audioPar = nullptr;
    int64_t durationMs = 0;
};

bool readStream(const std::string &path, std::vector<Packet> &out, AVCodecParameters *&par, bool keepAdts)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    avformat_find_stream_info(fmt, nullptr);
    par = avcodec_parameters_alloc();
    avcodec_parameters_copy(par, fmt->streams[0]->codecpar);
    const AVRational tb = fmt->streams[0]->time_base;
    AVPacket *pkt = av_packet_alloc();
    int64_t n = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        Packet p;
        p.bytes.assign(pkt->data, pkt->data + pkt->size);
        if (keepAdts) {
            // The raw-AAC demuxer strips nothing from ADTS: frames arrive with headers.
            p.ms = n * 128;
        } else {
            p.ms = n * 40;
        }
        (void)tb;
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(p));
        ++n;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return !out.empty();
}

long peakRssKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

using Clock = std::chrono::steady_clock;

// Visits the clip's packets repeated to `total` ms, video and audio in time order.
template <typename Fn>
void forEachPacket(const Clip &clip, int64_t totalMs, Fn fn)
{
    for (int64_t base = 0; base < totalMs; base += clip.durationMs) {
        size_t a = 0;
        for (const Packet &v : clip.video) {
            while (a < clip.audio.size() && clip.audio[a].ms < v.ms) {
                fn(clip.audio[a], base + clip.audio[a].ms, false);
                ++a;
            }
            fn(v, base + v.ms, true);
        }
        for (; a < clip.audio.size(); ++a) {
            fn(clip.audio[a], base + clip.audio[a].ms, false);
        }
    }
}

// An MP4 file being written: the clip's video track (ms time base) and AAC track
// (1/8000); the stream time bases are the muxer's once the header is written.
struct Mp4Out {
    AVFormatContext *ctx = nullptr;
    AVStream *video = nullptr;
    AVStream *audio = nullptr;
};

// Creates the file at `path` and writes its header; ctx is nullptr when that fails.
// Finished with closeMp4.
Mp4Out openMp4(const Clip &clip, const std::string &path)
{
    Mp4Out mp4;
    AVFormatContext *out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) {
        return mp4;
    }
    AVStream *vs = avformat_new_stream(out, nullptr);
    AVStream *as = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(vs->codecpar, clip.videoPar);
    avcodec_parameters_copy(as->codecpar, clip.audioPar);
    vs->codecpar->codec_tag = 0;
    as->codecpar->codec_tag = 0;
    vs->time_base = AVRational{1, 1000};
    as->time_base = AVRational{1, 8000};
    if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        avformat_free_context(out);
        return mp4;
    }
    if (avformat_write_header(out, nullptr) < 0) {
        avio_closep(&out->pb);
        avformat_free_context(out);
        return mp4;
    }
    mp4.ctx = out;
    mp4.video = vs;
    mp4.audio = as;
    return mp4;
}

void closeMp4(AVFormatContext *out)
{
    av_write_trailer(out);
    avio_closep(&out->pb);
    avformat_free_context(out);
}

double runRecorder(const Clip &clip, int64_t totalMs, const std::string &path)
{
    const auto start = Clock::now();
    unsigned h = 0;
    if (TARVEL_Mp4CreateEncoder(path.c_str(), &h) != 0) {
        return -1;
    }
    const VideoCodecParams vp{SDK_CODEC_H264, 1280, 720, 25, 0, 0};
    const AudioCodecParams ap{SDK_CODEC_AAC, 8000, 1};
    TARVEL_Mp4InitVideoParams(h, &vp);
    TARVEL_Mp4InitAudioParams(h, &ap);
    int failures = 0;
    forEachPacket(clip, totalMs, [&](const Packet &p, int64_t ms, bool video) {
        AVRawPacket in{};
        in.frameType = video ? (p.key ? NET_FRAME_H264_I : NET_FRAME_H264_P) : NET_FRAME_AAC;
        in.dts = in.pts = static_cast<uint64_t>(1000 + ms);
        in.size = p.bytes.size();
        in.data = const_cast<uint8_t *>(p.bytes.data());
        TARVEL_Mp4SetAVSpeed(h, 1);
        failures += TARVEL_Mp4Encode(h, &in) != 0;
    });
    const auto fed = Clock::now();
    TARVEL_Mp4ReleaseEncoder(h);
    std::printf("recorder: last packet accepted after %.2f s, release took %.2f s\n",
                std::chrono::duration<double>(fed - start).count(), std::chrono::duration<double>(Clock::now() - fed).count());
    if (failures) {
        std::fprintf(stderr, "recorder refused %d packets\n", failures);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double runRemux(const Clip &clip, int64_t totalMs, const std::string &path)
{
    const auto start = Clock::now();
    const Mp4Out mp4 = openMp4(clip, path);
    if (!mp4.ctx) {
        return -1;
    }
    AVPacket *pkt = av_packet_alloc();
    forEachPacket(clip, totalMs, [&](const Packet &p, int64_t ms, bool video) {
        AVStream *st = video ? mp4.video : mp4.audio;
        // ADTS headers stripped for the mp4 track; nothing else is touched.
        const size_t skip = video ? 0 : 7;
        av_new_packet(pkt, static_cast<int>(p.bytes.size() - skip));
        std::memcpy(pkt->data, p.bytes.data() + skip, p.bytes.size() - skip);
        pkt->stream_index = st->index;
        pkt->dts = pkt->pts = av_rescale_q(ms, AVRational{1, 1000}, st->time_base);
        pkt->duration = av_rescale_q(video ? 40 : 128, AVRational{1, 1000}, st->time_base);
        pkt->flags = (video && !p.key) ? 0 : AV_PKT_FLAG_KEY;
        av_interleaved_write_frame(mp4.ctx, pkt);
    });
    av_packet_free(&pkt);
    closeMp4(mp4.ctx);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The AAC side of the remux + transcode reference: ADTS frames decoded (mono float
// planar) to 16-bit samples and encoded again with the recorder's settings
// (codec::PcmToAac).
class AacTranscoder {
public:
    bool open(const AVCodecParameters *par)
    {
        const AVCodec *dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        dec_ = avcodec_alloc_context3(dec);
        if (!dec_ || avcodec_parameters_to_context(dec_, par) < 0 || avcodec_open2(dec_, dec, nullptr) < 0) {
            return false;
        }
        rate_ = par->sample_rate;
        return enc_.init(rate_, 1, 16) && (frame_ = av_frame_alloc()) && (pkt_ = av_packet_alloc()) &&
               (out_.resize(static_cast<size_t>(enc_.maxOutputBytes())), true);
    }
    ~AacTranscoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&dec_);
    }
    // Calls fn(raw AAC bytes, size) for every frame the encoder gives back.
    template <typename Fn>
    void transcode(const uint8_t *adts, size_t size, Fn fn)
    {
        pkt_->data = const_cast<uint8_t *>(adts);
        pkt_->size = static_cast<int>(size);
        if (avcodec_send_packet(dec_, pkt_) < 0) {
            return;
        }
        while (avcodec_receive_frame(dec_, frame_) >= 0) {
            const float *in = reinterpret_cast<const float *>(frame_->extended_data[0]);
            for (int i = 0; i < frame_->nb_samples; ++i) {
                const float v = in[i] * 32768.0f;
                pcm_.push_back(static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v));
            }
            av_frame_unref(frame_);
        }
        size_t used = 0;
        for (; pcm_.size() - used >= 1024; used += 1024) {
            const int f = enc_.encode(pcm_.data() + used, out_.data(), out_.size());
            if (f > 7) {
                fn(out_.data() + 7, static_cast<size_t>(f - 7));
            }
        }
        pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(used));
    }

private:
    AVCodecContext *dec_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    codec::PcmToAac enc_;
    int rate_ = 8000;
    std::vector<int16_t> pcm_;
    std::vector<uint8_t> out_;
};

// Video remuxed as is, audio decoded and encoded again: the work the recorder has to do.
double runRemuxTranscode(const Clip &clip, int64_t totalMs, const std::string &path)
{
    const auto start = Clock::now();
    AacTranscoder aac;
    if (!aac.open(clip.audioPar)) {
        return -1;
    }
    const Mp4Out mp4 = openMp4(clip, path);
    if (!mp4.ctx) {
        return -1;
    }
    AVPacket *pkt = av_packet_alloc();
    int64_t aacFrames = 0;
    forEachPacket(clip, totalMs, [&](const Packet &p, int64_t ms, bool video) {
        if (video) {
            av_new_packet(pkt, static_cast<int>(p.bytes.size()));
            std::memcpy(pkt->data, p.bytes.data(), p.bytes.size());
            pkt->stream_index = mp4.video->index;
            pkt->dts = pkt->pts = av_rescale_q(ms, AVRational{1, 1000}, mp4.video->time_base);
            pkt->duration = av_rescale_q(40, AVRational{1, 1000}, mp4.video->time_base);
            pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
            av_write_frame(mp4.ctx, pkt);
            av_packet_unref(pkt);
            return;
        }
        aac.transcode(p.bytes.data(), p.bytes.size(), [&](const uint8_t *raw, size_t size) {
            av_new_packet(pkt, static_cast<int>(size));
            std::memcpy(pkt->data, raw, size);
            pkt->stream_index = mp4.audio->index;
            pkt->dts = pkt->pts = av_rescale_q(aacFrames * 1024, AVRational{1, 8000}, mp4.audio->time_base);
            pkt->duration = av_rescale_q(1024, AVRational{1, 8000}, mp4.audio->time_base);
            pkt->flags = AV_PKT_FLAG_KEY;
            ++aacFrames;
            av_write_frame(mp4.ctx, pkt);
            av_packet_unref(pkt);
        });
    });
    av_packet_free(&pkt);
    closeMp4(mp4.ctx);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long fileKb(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg() / 1024) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    int minutes = 10;
    std::string audio = "tone";
    bench::parseOptions(
        argc, argv,
        "A recording (720p H.264 + 8 kHz AAC) written through the MP4 recorder against a direct\n"
        "libavformat remux of the same packets, and against remux + AAC transcode; the clip is\n"
        "made with the ffmpeg CLI and repeated.",
        {{"minutes", "", "length of the recording in minutes (10)", bench::intValue(&minutes, 0)},
         {"audio", "", "tone: a pure 440 Hz tone; room: the tone in a pink-noise floor (tone)",
          bench::choiceValue(&audio, {"tone", "room"})}});
    const bool room = audio == "room";
    char dirTemplate[] = "/tmp/bench_tarvel_mp4_XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    if (!dir) {
        return 1;
    }
    const std::string d(dir);
    std::vector<std::string> gen{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                 "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                                 "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.05:sample_rate=8000",
                                 "-t", "10", "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M",
                                 "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p", "-f", "h264", d + "/clip.h264"};
    if (room)
        gen.insert(gen.end(), {"-filter_complex", "[1:a][2:a]amix=inputs=2:duration=first[a]", "-map", "[a]"});
    else
        gen.insert(gen.end(), {"-map", "1:a"});
    gen.insert(gen.end(), {"-t", "10", "-c:a", "aac", "-ac", "1", "-f", "adts", d + "/clip.aac"});
    Clip clip;
    bool ok = bench::runChild(gen) == 0 && readStream(d + "/clip.h264", clip.video, clip.videoPar, false) &&
              readStream(d + "/clip.aac", clip.audio, clip.audioPar, true);
    if (ok) {
        clip.durationMs = static_cast<int64_t>(clip.video.size()) * 40;
        while (!clip.audio.empty() && clip.audio.back().ms >= clip.durationMs) {
            clip.audio.pop_back();
        }
        TARVEL_Init();
        const int64_t total = int64_t(minutes) * 60 * 1000;
        const std::string recorderFile = d + "/recorder.mp4", remuxFile = d + "/remux.mp4";
        resetPeakRss();
        const long baseKb = peakRssKb();
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const double tRecorder = runRecorder(clip, total, recorderFile);
        getrusage(RUSAGE_SELF, &after);
        auto secs = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
        std::printf("recorder: cpu user %.2f s, system %.2f s\n", secs(after.ru_utime) - secs(before.ru_utime),
                    secs(after.ru_stime) - secs(before.ru_stime));
        const long recorderPeakKb = peakRssKb();
        const long recorderFileKb = fileKb(recorderFile);
        std::remove(recorderFile.c_str());
        resetPeakRss();
        const double tRemux = runRemux(clip, total, remuxFile);
        const long remuxPeakKb = peakRssKb();
        const long remuxFileKb = fileKb(remuxFile);
        std::remove(remuxFile.c_str());
        resetPeakRss();
        const double tTranscode = runRemuxTranscode(clip, total, remuxFile);
        const long transcodePeakKb = peakRssKb();
        const long transcodeFileKb = fileKb(remuxFile);
        std::remove(remuxFile.c_str());
        const double media = total / 1000.0;
        std::printf("%d min of 720p H.264 (%zu packets per 10 s) + 8 kHz AAC (%s)\n", minutes, clip.video.size(),
                    room ? "tone in a noise floor" : "pure tone");
        std::printf("recorder: %.2f s, %.0fx real time, file %ld KiB, peak RSS %ld MiB (%ld MiB before)\n", tRecorder,
                    media / tRecorder, recorderFileKb, recorderPeakKb / 1024, baseKb / 1024);
        std::printf("remux:    %.2f s, %.0fx real time, file %ld KiB, peak RSS %ld MiB\n", tRemux, media / tRemux,
                    remuxFileKb, remuxPeakKb / 1024);
        std::printf("remux + transcode: %.2f s, %.0fx real time, file %ld KiB, peak RSS %ld MiB\n", tTranscode,
                    media / tTranscode, transcodeFileKb, transcodePeakKb / 1024);
        std::printf("throughput ratio recorder / remux: %.2f (target >= 0.8)\n", tRemux / tRecorder);
        std::printf("throughput ratio recorder / remux + transcode: %.2f\n", tTranscode / tRecorder);
    } else {
        std::fprintf(stderr, "could not make the clip with the ffmpeg CLI\n");
    }
    avcodec_parameters_free(&clip.videoPar);
    avcodec_parameters_free(&clip.audioPar);
    std::error_code ignored;
    std::filesystem::remove_all(d, ignored);
    return ok ? 0 : 1;
}
