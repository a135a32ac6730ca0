// bench_download: a recording span downloaded in stream mode at full link speed and
// converted into its MP4, against two references measured in the same run:
//   - a bare Quorral read of the same playback stream (what the link and the device
//     simulator cost by themselves);
//   - a libavformat remux of the same pieces into MP4 (video copied, G.711 audio decoded
//     and encoded to AAC with libavcodec), what the conversion would cost done directly.
// The device simulator runs in this process; each measured side runs in a child process
// of its own, so its peak resident memory (wait4) is its own. The download also runs for
// a 10-minute span: its peak must not grow with the span's length.
//
//   bench_download [minutes]      (default 60)
#include "halvex/core/AppPaths.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadNode.h"
#include "halvex/download/HmvFormat.h"
#include "halvex/platform/User.h"
#include "include/TarvelApi.h"
#include "include/quorral.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

QDateTime spanStart() { return QDateTime(QDate::currentDate().addDays(-1), QTime(1, 0, 0)); }

const char kFixture[] = R"({
  "relay": { "host": "127.0.0.1", "port": 0 },
  "playUrlSecret": "bench-secret",
  "enterprises": [ { "code": "b", "id": "ent-b",
    "accounts": [ { "account": "a", "password": "p", "userId": "u", "authorities": [] } ],
    "devices": [ { "id": "bench", "sn": "BENCH1", "name": "bench", "type": "IPC", "online": true, "codec": "H264",
                   "audio": true, "audioCodec": "G711A",
                   "record": { "schedule": [["00:00:00", "23:59:59"]], "fileSec": 600,
                               "width": 320, "height": 192, "fps": 25 } } ] } ]
})";

// ---- child: the download and the conversion through DownloadNode

int childDownload(const std::string &url, const std::string &dataDir, int minutes)
{
    ::setenv("XDG_DATA_HOME", dataDir.c_str(), 1);
    QDir().mkpath(appDataPath() + QStringLiteral("Account/"));
    Setting::instance().load(appDataPath());
    User::instance()->setAccount(QStringLiteral("b"), QStringLiteral("a"));
    const QString ini = QString::fromStdString(dataDir) + "/system.ini";
    {
        std::ofstream out(ini.toStdString());
        out << "[download]\ndiffSec=0\ntimeout=60\n";
    }
    System::instance().load(ini);
    TaskQPool::instance().start();
    QUORRAL_Init();
    TARVEL_Init();
    auto node = std::make_shared<DeviceNode>();
    node->update([&](DeviceNodeData &d) {
        d.type = DeviceNode::Device;
        d.id = QStringLiteral("bench");
        d.sid = QStringLiteral("s");
        d.name = QStringLiteral("bench");
        d.deviceSn = QStringLiteral("BENCH1");
        d.chnno = 1;
        d.playUrl = QString::fromStdString(url);
    });
    auto task = std::make_shared<DownloadNode>();
    task->forceStreamMode();
    task->init(node, TimeRange{spanStart(), spanStart().addSecs(minutes * 60 - 1)});
    std::mutex mutex;
    std::condition_variable changed;
    int status = 0;
    double downloadMs = 0;
    const Clock::time_point t0 = Clock::now();
    task->setIndex(0);
    task->setProgressHook([&](int, int p) {
        std::lock_guard<std::mutex> lock(mutex);
        if (p >= 89 && downloadMs == 0)
            downloadMs = msSince(t0);
    });
    task->setStatusHook([&](int, int s) {
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        changed.notify_all();
    });
    task->start();
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(30),
                     [&] { return status == DownloadFinished || status == DownloadFailed; });
    const double totalMs = msSince(t0);
    std::printf("RESULT %d %.0f %.0f %s\n", status, downloadMs, totalMs - downloadMs,
                QFileInfo(task->pieces().value(0)).path().toStdString().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- child: a bare Quorral read of the same stream

struct Reader {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    uint64_t bytes = 0;
    int64_t firstMs = -1;
    int64_t endMs = 0;
    static void cb(unsigned, unsigned, const NetRawPacket *p, void *user)
    {
        auto *r = static_cast<Reader *>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        if (!p) {
            r->ended = true;
        } else {
            r->bytes += p->size + 16;
            if (p->frameType <= 1 && r->firstMs < 0)
                r->firstMs = static_cast<int64_t>(p->time);
            if (p->frameType <= 1 && static_cast<int64_t>(p->time) >= r->endMs)
                r->ended = true;
        }
        r->changed.notify_all();
    }
};

int childRead(const std::string &url, int minutes)
{
    QUORRAL_Init();
    LoginParamsV2 p{};
    p.loginType = 1;
    p.playUrl = url.c_str();
    p.playUrlLength = url.size();
    unsigned login = 0;
    if (QUORRAL_LoginV2(&p, &login, nullptr, nullptr) != 0)
        return 1;
    const Clock::time_point t0 = Clock::now();
    const QDateTime start = spanStart();
    uint64_t bytes = 0;
    for (int file = 0; file * 10 < minutes; ++file) {
        const QDateTime b = start.addSecs(file * 600);
        const QDateTime e = b.addSecs(600);
        QuorralPlaybackRequest req{};
        const std::string name = "1_" + b.toString("yyyyMMddHHmmss").toStdString() + "_" +
                                 e.toString("yyyyMMddHHmmss").toStdString() + ".hmv";
        std::strncpy(req.fileName, name.c_str(), sizeof(req.fileName) - 1);
        req.channel = 1;
        std::strncpy(req.start, b.toString("yyyy-MM-dd HH:mm:ss").toStdString().c_str(), 63);
        std::strncpy(req.end, e.toString("yyyy-MM-dd HH:mm:ss").toStdString().c_str(), 63);
        req.fast = 1;
        Reader r;
        r.endMs = e.toMSecsSinceEpoch() - 40;
        QuorralPlaybackResult res{};
        unsigned stream = 0;
        if (QUORRAL_OpenPlayback(login, &req, &res, &stream, &Reader::cb, &r) != 0)
            return 1;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.changed.wait_for(lock, std::chrono::minutes(10), [&] { return r.ended; });
            bytes += r.bytes;
        }
        QUORRAL_ClosePlayback(stream);
    }
    std::printf("RESULT %.0f %llu\n", msSince(t0), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- child: libavformat remux of the pieces (video copied, audio to AAC)

int childRemux(const std::string &pieceDir, const std::string &out)
{
    QDir dir(QString::fromStdString(pieceDir));
    QStringList pieces = dir.entryList({"*.hmv"}, QDir::Files);
    std::sort(pieces.begin(), pieces.end(), [](const QString &a, const QString &b) {
        return a.section('.', -2, -2).toInt() < b.section('.', -2, -2).toInt();
    });
    const Clock::time_point t0 = Clock::now();
    AVFormatContext *ofmt = nullptr;
    avformat_alloc_output_context2(&ofmt, nullptr, "mp4", out.c_str());
    AVStream *vs = avformat_new_stream(ofmt, nullptr);
    AVStream *as = avformat_new_stream(ofmt, nullptr);
    const AVCodec *alaw = avcodec_find_decoder(AV_CODEC_ID_PCM_ALAW);
    AVCodecContext *dec = avcodec_alloc_context3(alaw);
    dec->sample_rate = 8000;
    av_channel_layout_default(&dec->ch_layout, 1);
    avcodec_open2(dec, alaw, nullptr);
    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext *enc = avcodec_alloc_context3(aac);
    enc->sample_rate = 8000;
    av_channel_layout_default(&enc->ch_layout, 1);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = 32000;
    enc->time_base = AVRational{1, 8000};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avcodec_open2(enc, aac, nullptr);
    avcodec_parameters_from_context(as->codecpar, enc);
    as->time_base = AVRational{1, 8000};
    vs->time_base = AVRational{1, 1000};
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = AV_CODEC_ID_H264;
    vs->codecpar->width = 320;
    vs->codecpar->height = 192;
    bool headerDone = false;
    int64_t firstVideo = -1;
    int64_t audioSamples = 0;
    std::vector<float> fifo;
    AVFrame *in = av_frame_alloc();
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    auto drainEncoder = [&] {
        while (avcodec_receive_packet(enc, pkt) == 0) {
            pkt->stream_index = as->index;
            av_packet_rescale_ts(pkt, enc->time_base, as->time_base);
            av_interleaved_write_frame(ofmt, pkt);
        }
    };
    std::vector<uint8_t> buf(1 << 20);
    for (const QString &name : pieces) {
        FILE *f = std::fopen(dir.filePath(name).toUtf8().constData(), "rb");
        if (!f)
            continue;
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, static_cast<long>(hmv::kFileHeaderSize), SEEK_SET);
        hmv::FrameParser parser(size - static_cast<long>(hmv::kFileHeaderSize));
        auto onFrame = [&](const hmv::FrameHeader &h, const std::string &payload) {
            if (h.type == hmv::H264I || h.type == hmv::H264P) {
                if (!headerDone) {
                    if (h.type != hmv::H264I)
                        return;
                    // The key frame's parameter sets (Annex B) are the track's header.
                    const size_t idr = payload.find(std::string("\x00\x00\x01\x65", 4));
                    const size_t cut = idr == std::string::npos ? payload.size() : (idr > 0 && payload[idr - 1] == 0 ? idr - 1 : idr);
                    vs->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(cut + AV_INPUT_BUFFER_PADDING_SIZE));
                    std::memcpy(vs->codecpar->extradata, payload.data(), cut);
                    vs->codecpar->extradata_size = static_cast<int>(cut);
                    avio_open(&ofmt->pb, out.c_str(), AVIO_FLAG_WRITE);
                    if (avformat_write_header(ofmt, nullptr) < 0)
                        std::exit(3);
                    headerDone = true;
                    firstVideo = h.timestampMs;
                }
                av_new_packet(pkt, static_cast<int>(payload.size()));
                std::memcpy(pkt->data, payload.data(), payload.size());
                pkt->stream_index = vs->index;
                pkt->pts = pkt->dts = av_rescale_q(h.timestampMs - firstVideo, AVRational{1, 1000}, vs->time_base);
                pkt->flags = h.type == hmv::H264I ? AV_PKT_FLAG_KEY : 0;
                av_interleaved_write_frame(ofmt, pkt);
            } else if (h.type == hmv::G711A && headerDone) {
                av_new_packet(pkt, static_cast<int>(payload.size()));
                std::memcpy(pkt->data, payload.data(), payload.size());
                if (avcodec_send_packet(dec, pkt) == 0) {
                    while (avcodec_receive_frame(dec, in) == 0) {
                        const int16_t *s = reinterpret_cast<const int16_t *>(in->data[0]);
                        for (int i = 0; i < in->nb_samples; ++i)
                            fifo.push_back(s[i] / 32768.0f);
                    }
                }
                av_packet_unref(pkt);
                while (fifo.size() >= static_cast<size_t>(enc->frame_size)) {
                    frame->nb_samples = enc->frame_size;
                    frame->format = AV_SAMPLE_FMT_FLTP;
                    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
                    frame->sample_rate = 8000;
                    av_frame_get_buffer(frame, 0);
                    std::memcpy(frame->data[0], fifo.data(), sizeof(float) * enc->frame_size);
                    fifo.erase(fifo.begin(), fifo.begin() + enc->frame_size);
                    frame->pts = audioSamples;
                    audioSamples += enc->frame_size;
                    avcodec_send_frame(enc, frame);
                    av_frame_unref(frame);
                    drainEncoder();
                }
            }
        };
        for (;;) {
            const size_t n = std::fread(buf.data(), 1, buf.size(), f);
            if (n == 0)
                break;
            if (parser.parse(buf.data(), n, onFrame) != hmv::FrameParser::Status::Ok)
                break;
        }
        std::fclose(f);
    }
    avcodec_send_frame(enc, nullptr);
    drainEncoder();
    if (headerDone) {
        av_write_trailer(ofmt);
        avio_closep(&ofmt->pb);
    }
    std::printf("RESULT %.0f\n", msSince(t0));
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- parent

struct ChildResult {
    std::string out;
    long peakKiB = 0;
};

ChildResult runChild(const std::vector<std::string> &args)
{
    ChildResult r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        std::_Exit(127);
    }
    ::close(fds[1]);
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof(chunk))) > 0;)
        r.out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    // The child's log shares its stdout: keep the result line only.
    const size_t at = r.out.rfind("RESULT ");
    r.out = at == std::string::npos ? std::string() : r.out.substr(at + 7);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    r.peakKiB = ru.ru_maxrss;
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == "--child-download")
        return childDownload(argv[2], argv[3], std::atoi(argv[4]));
    if (argc >= 4 && std::string(argv[1]) == "--child-read")
        return childRead(argv[2], std::atoi(argv[3]));
    if (argc >= 4 && std::string(argv[1]) == "--child-remux")
        return childRemux(argv[2], argv[3]);

    const int minutes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    QTemporaryDir tmp;
    const std::string fixturePath = tmp.filePath("fixture.json").toStdString();
    std::ofstream(fixturePath) << kFixture;
    sim::SimFixture fixture;
    fixture.load(QString::fromStdString(fixturePath));
    devsim::DeviceServer server(fixture);
    if (!server.start("127.0.0.1", 0)) {
        std::fprintf(stderr, "device simulator did not start\n");
        return 1;
    }
    const std::string url = server.playUrl("BENCH1", static_cast<int64_t>(std::time(nullptr)) + 7200);
    const std::string self = argv[0];

    std::printf("bench_download: %d-minute span, stream mode, 320x192 H.264 25 fps + G.711 A, full link speed\n",
                minutes);
    const ChildResult read = runChild({self, "--child-read", url, std::to_string(minutes)});
    double readMs = 0;
    unsigned long long readBytes = 0;
    std::sscanf(read.out.c_str(), "%lf %llu", &readMs, &readBytes);

    const std::string data = tmp.filePath("dl").toStdString();
    QDir().mkpath(QString::fromStdString(data));
    const ChildResult dl = runChild({self, "--child-download", url, data, std::to_string(minutes)});
    int status = 0;
    double downloadMs = 0, convMs = 0;
    char pieceDir[4096] = {};
    std::sscanf(dl.out.c_str(), "%d %lf %lf %4095s", &status, &downloadMs, &convMs, pieceDir);

    const ChildResult remux = runChild({self, "--child-remux", pieceDir, tmp.filePath("remux.mp4").toStdString()});
    double remuxMs = 0;
    std::sscanf(remux.out.c_str(), "%lf", &remuxMs);

    const std::string data10 = tmp.filePath("dl10").toStdString();
    QDir().mkpath(QString::fromStdString(data10));
    const ChildResult dl10 = runChild({self, "--child-download", url, data10, "10"});

    server.stop();
    std::printf("  bare Quorral read:     %8.0f ms  %6.1f MiB  peak %6ld KiB\n", readMs, readBytes / 1048576.0,
                read.peakKiB);
    std::printf("  download (to pieces):  %8.0f ms  ratio to the bare read %.2f\n", downloadMs,
                readMs > 0 ? downloadMs / readMs : 0.0);
    std::printf("  conversion (to MP4):   %8.0f ms  (10 ms pause per MiB read included)\n", convMs);
    std::printf("  libavformat remux:     %8.0f ms  ratio conversion / remux %.2f  peak %6ld KiB\n", remuxMs,
                remuxMs > 0 ? convMs / remuxMs : 0.0, remux.peakKiB);
    std::printf("  download peak RSS:     %ld KiB (%d min)  %ld KiB (10 min)  status %d\n", dl.peakKiB, minutes,
                dl10.peakKiB, status);
    return status == DownloadFinished ? 0 : 1;
}
