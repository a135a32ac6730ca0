// bench_download: a recording span downloaded in stream mode at full link speed and
// converted into its MP4, against two references measured in the same run:
//   - a bare Quorral read of the same playback stream (what the link and the device
//     simulator cost by themselves);
//   - a libavformat remux of the same pieces into MP4 (video copied, G.711 audio decoded
//     and encoded to AAC with libavcodec), what the conversion would cost done directly.
// The device simulator runs in this process; each measured side runs in a child process
// of its own, so its peak resident memory (wait4) is its own. The download also runs for
// a 10-minute span: its peak must not grow with the span's length.
// A second row runs file mode over 10-minute device files at the demo's sub-stream size
// (640x360), against the same two references: a bare Quorral read of the same device
// files, and the libavformat remux of the pieces.
//
//   bench_download [minutes [file-mode minutes]]   (defaults 60 and 30; BENCH_DOWNLOAD_LOG=1
//                                                   shows the children's logs)
//
// The children are runs of this program (--child-*, before the options are read); they end
// with it (bench/BenchChild.h).
#include "bench/BenchSupport.h"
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

// Elapsed wall time in milliseconds on the monotonic clock, so the timings are unaffected by
// changes to the system clock.
double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The span always starts at 01:00:00 yesterday, so every child process computes the same start on
// its own without it being passed on the command line.
QDateTime spanStart() { return QDateTime(QDate::currentDate().addDays(-1), QTime(1, 0, 0)); }

// Two devices share one enterprise and record all day in 600 s files; BENCH1 (320x192) feeds the
// stream-mode row and BENCH2 (640x360) feeds the file-mode row, and the fps given here sets the
// frame spacing the readers rely on.
const char kFixture[] = R"({
  "relay": { "host": "127.0.0.1", "port": 0 },
  "playUrlSecret": "bench-secret",
  "enterprises": [ { "code": "b", "id": "ent-b",
    "accounts": [ { "account": "a", "password": "p", "userId": "u", "authorities": [] } ],
    "devices": [ { "id": "bench", "sn": "BENCH1", "name": "bench", "type": "IPC", "online": true, "codec": "H264",
                   "audio": true, "audioCodec": "G711A",
                   "record": { "schedule": [["00:00:00", "23:59:59"]], "fileSec": 600,
                               "width": 320, "height": 192, "fps": 25 } },
                 { "id": "bench2", "sn": "BENCH2", "name": "bench2", "type": "IPC", "online": true, "codec": "H264",
                   "audio": true, "audioCodec": "G711A",
                   "record": { "schedule": [["00:00:00", "23:59:59"]], "fileSec": 600,
                               "width": 640, "height": 360, "fps": 25 } } ] } ]
})";

// The device files of the span: 10 minutes each from the span's start.
std::string fileName(int file)
{
    // Files follow each other without gaps from the span's start: file 1 begins at 01:10:00 and
    // ends at 01:20:00, giving a name of the form 1_yyyyMMdd011000_yyyyMMdd012000.hmv.
    const QDateTime b = spanStart().addSecs(file * 600);
    const QDateTime e = b.addSecs(600);
    return "1_" + b.toString("yyyyMMddHHmmss").toStdString() + "_" + e.toString("yyyyMMddHHmmss").toStdString() +
           ".hmv";
}

// ---- child: the download and the conversion through DownloadNode

// fileMode: the span's own mode (over 300 s: file mode), else stream mode forced.
int childDownload(const std::string &url, const std::string &sn, const std::string &dataDir, int minutes, bool fileMode)
{
    ::setenv("XDG_DATA_HOME", dataDir.c_str(), 1);
    // Qt's data locations follow XDG_DATA_HOME on Linux, so the environment variable above is set
    // before any path is read; this keeps each download child's settings and account folder inside
    // its own dataDir.
    QDir().mkpath(appDataPath() + QStringLiteral("Account/"));
    Setting::instance().load(appDataPath());
    User::instance()->setAccount(QStringLiteral("b"), QStringLiteral("a"));
    const QString ini = QString::fromStdString(dataDir) + "/system.ini";
    {
        // The inner scope closes the stream, so the ini is complete on disk before System::load
        // reads it.
        std::ofstream out(ini.toStdString());
        out << "[download]\ndiffSec=0\ntimeout=60\n";
    }
    // The settings, the task pool and both libraries are set up before the device node and the
    // task are created, in the same order on every run.
    System::instance().load(ini);
    TaskQPool::instance().start();
    QUORRAL_Init();
    TARVEL_Init();
    auto node = std::make_shared<DeviceNode>();
    // The node carries the play URL from the parent, so this child logs in to the simulator the
    // parent runs rather than to a device of its own.
    node->update([&](DeviceNodeData &d) {
        d.type = DeviceNode::Device;
        d.id = QStringLiteral("bench");
        d.sid = QStringLiteral("s");
        d.name = QStringLiteral("bench");
        d.deviceSn = QString::fromStdString(sn);
        d.chnno = 1;
        d.playUrl = QString::fromStdString(url);
    });
    auto task = std::make_shared<DownloadNode>();
    if (!fileMode)
        task->forceStreamMode();
    // The range is inclusive of its last second, so 60 minutes gives 01:00:00 through 01:59:59 and
    // the task sees exactly six 10-minute device files.
    task->init(node, TimeRange{spanStart(), spanStart().addSecs(minutes * 60 - 1)});
    std::mutex mutex;
    std::condition_variable changed;
    int status = 0;
    double downloadMs = 0;
    // ru_maxrss is in KiB on Linux; it stays 0 if allReceived never became true before the task
    // ended.
    long downloadPeakKiB = 0;  // peak when the download stage ended (before the conversion)
    const Clock::time_point t0 = Clock::now();
    task->setIndex(0);
    // The hook is installed before start(), so no status change can arrive unobserved; status is
    // only written under the mutex that the wait below holds.
    task->setStatusHook([&](int, int s) {
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        changed.notify_all();
    });
    task->start();
    std::unique_lock<std::mutex> lock(mutex);
    // The download stage ends when every file is received; its peak is read then, before
    // the conversion allocates anything.
    while (!changed.wait_for(lock, std::chrono::milliseconds(5),
                             [&] { return status == DownloadFinished || status == DownloadFailed; })) {
        // downloadMs doubles as a once-only flag: the first poll that sees every file received
        // records the time and the peak, and later polls skip this block.
        if (downloadMs == 0 && task->allReceived()) {
            downloadMs = msSince(t0);
            struct rusage ru {};
            ::getrusage(RUSAGE_SELF, &ru);
            downloadPeakKiB = ru.ru_maxrss;
        }
        // A hard 30-minute limit ends the wait even without a final status; the status printed is
        // then whatever the hook last set.
        if (msSince(t0) > 30 * 60 * 1000.0)
            break;
    }
    // The conversion time is the total minus the download stage; if the download stage was never
    // marked, downloadMs is 0 and the whole run counts as conversion.
    const double totalMs = msSince(t0);
    // Fields are status, download ms, conversion ms, download-stage peak KiB and the directory of
    // the first piece, which the parent passes on to the remux child.
    std::printf("RESULT %d %.0f %.0f %ld %s\n", status, downloadMs, totalMs - downloadMs, downloadPeakKiB,
                QFileInfo(task->pieces().value(0)).path().toStdString().c_str());
    std::fflush(stdout);
    // _Exit skips static destructors and at-exit handlers, so stdout is flushed by hand first; the
    // exit code is always 0 and the outcome travels in the status field.
    std::_Exit(0);
}

// ---- child: a bare Quorral read of the same stream

struct Reader {
    // The mutex guards every field, because cb runs on a library thread while childRead waits on
    // changed.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    uint64_t bytes = 0;
    // Stays -1 until the first packet of frame type 0 or 1 arrives.
    int64_t firstMs = -1;
    // A packet of frame type 0 or 1 stamped at or after this time ends the read, as does the null
    // packet.
    int64_t endMs = 0;
    static void cb(unsigned, unsigned, const NetRawPacket *p, void *user)
    {
        auto *r = static_cast<Reader *>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        if (!p) {
            r->ended = true;
        } else {
            // Every packet adds its payload size plus a fixed 16 to the total.
            r->bytes += p->size + 16;
            if (p->frameType <= 1 && r->firstMs < 0)
                r->firstMs = static_cast<int64_t>(p->time);
            if (p->frameType <= 1 && static_cast<int64_t>(p->time) >= r->endMs)
                r->ended = true;
        }
        r->changed.notify_all();
    }
};

// The child's device login by play URL; 0 when refused.
unsigned childLogin(const std::string &url)
{
    QUORRAL_Init();
    LoginParamsV2 p{};
    p.loginType = 1;
    p.playUrl = url.c_str();
    p.playUrlLength = url.size();
    unsigned login = 0;
    // A failed login and a refused one both return 0, which the callers treat as failure.
    return QUORRAL_LoginV2(&p, &login, nullptr, nullptr) == 0 ? login : 0;
}

// Reads the span file by file, in the order and sizes the download uses, and reports the total
// time and bytes.
int childRead(const std::string &url, int minutes)
{
    const unsigned login = childLogin(url);
    if (login == 0)
        return 1;
    const Clock::time_point t0 = Clock::now();
    const QDateTime start = spanStart();
    uint64_t bytes = 0;
    // Files are counted while their start lies inside the span: 60 minutes reads files 0 to 5,
    // while 65 minutes reads seven files because file 6 starts at minute 60.
    for (int file = 0; file * 10 < minutes; ++file) {
        const QDateTime b = start.addSecs(file * 600);
        const QDateTime e = b.addSecs(600);
        QuorralPlaybackRequest req{};
        const std::string name = fileName(file);
        // The request was value-initialised, so copying at most size-1 bytes leaves a terminating
        // zero after the name.
        std::strncpy(req.fileName, name.c_str(), sizeof(req.fileName) - 1);
        req.channel = 1;
        // At most 63 characters are copied; the zeroed request supplies the terminator after them.
        std::strncpy(req.start, b.toString("yyyy-MM-dd HH:mm:ss").toStdString().c_str(), 63);
        std::strncpy(req.end, e.toString("yyyy-MM-dd HH:mm:ss").toStdString().c_str(), 63);
        req.fast = 1;
        // A fresh Reader for each file resets ended and bytes, so one file's end marker cannot end
        // the next file's wait.
        Reader r;
        // With the fixture's 25 fps, 40 ms is one frame interval, so the last video frame of the
        // 10-minute file reaches this mark.
        r.endMs = e.toMSecsSinceEpoch() - 40;
        QuorralPlaybackResult res{};
        unsigned stream = 0;
        if (QUORRAL_OpenPlayback(login, &req, &res, &stream, &Reader::cb, &r) != 0)
            return 1;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            // After 10 minutes the wait gives up and whatever has arrived so far is counted.
            r.changed.wait_for(lock, std::chrono::minutes(10), [&] { return r.ended; });
            bytes += r.bytes;
        }
        // The stream is closed only after the lock is released, once the count has been taken.
        QUORRAL_ClosePlayback(stream);
    }
    std::printf("RESULT %.0f %llu\n", msSince(t0), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- child: a bare Quorral read of the same device files (file mode)

struct FileReader {
    std::mutex mutex;
    std::condition_variable changed;
    // File downloads carry no end marker; the waiter compares this count with the file size
    // reported when the download opened.
    uint64_t bytes = 0;
    static void cb(unsigned, unsigned, const uint8_t *, uint64_t size, void *user)
    {
        auto *r = static_cast<FileReader *>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->bytes += size;
        r->changed.notify_all();
    }
};

// The file-mode counterpart of childRead: it fetches whole device files instead of a playback
// stream, over the same file list.
int childReadFiles(const std::string &url, int minutes)
{
    const unsigned login = childLogin(url);
    if (login == 0)
        return 1;
    const Clock::time_point t0 = Clock::now();
    uint64_t bytes = 0;
    for (int file = 0; file * 10 < minutes; ++file) {
        QuorralDownloadRequest req{};
        req.channel = 1;
        std::strncpy(req.fileName, fileName(file).c_str(), sizeof(req.fileName) - 1);
        FileReader r;
        QuorralDownloadResult res{};
        unsigned stream = 0;
        if (QUORRAL_OpenDownload(login, &req, &res, &stream, &FileReader::cb, &r) != 0)
            return 1;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            // res.fileSize is filled by QUORRAL_OpenDownload, so the wait ends once that many
            // bytes have arrived, or after 10 minutes.
            r.changed.wait_for(lock, std::chrono::minutes(10), [&] { return r.bytes >= res.fileSize; });
            bytes += r.bytes;
        }
        QUORRAL_CloseDownload(stream);
    }
    std::printf("RESULT %.0f %llu\n", msSince(t0), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- child: libavformat remux of the pieces (video copied, audio to AAC)

int childRemux(const std::string &pieceDir, const std::string &out, int width, int height)
{
    QDir dir(QString::fromStdString(pieceDir));
    // The listing happens before t0, so the remux time covers only the conversion itself.
    QStringList pieces = dir.entryList({"*.hmv"}, QDir::Files);
    std::sort(pieces.begin(), pieces.end(), [](const QString &a, const QString &b) {
        // Sorts on the number between the last two dots, so x.9.hmv comes before x.10.hmv, which a
        // plain text sort would reverse.
        return a.section('.', -2, -2).toInt() < b.section('.', -2, -2).toInt();
    });
    const Clock::time_point t0 = Clock::now();
    AVFormatContext *ofmt = nullptr;
    avformat_alloc_output_context2(&ofmt, nullptr, "mp4", out.c_str());
    // The video stream is created first and the audio stream second, fixing their indices in the
    // MP4.
    AVStream *vs = avformat_new_stream(ofmt, nullptr);
    AVStream *as = avformat_new_stream(ofmt, nullptr);
    const AVCodec *alaw = avcodec_find_decoder(AV_CODEC_ID_PCM_ALAW);
    AVCodecContext *dec = avcodec_alloc_context3(alaw);
    // The A-law decoder is set to 8 kHz mono, matching the G.711 audio the fixture asks for.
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
    // With the global-header flag the encoder puts its setup in extradata, which
    // avcodec_parameters_from_context then copies to the audio stream for the MP4 header.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avcodec_open2(enc, aac, nullptr);
    avcodec_parameters_from_context(as->codecpar, enc);
    as->time_base = AVRational{1, 8000};
    // Video time is in milliseconds, matching the frame headers; the muxer may replace both time
    // bases when the header is written.
    vs->time_base = AVRational{1, 1000};
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = AV_CODEC_ID_H264;
    vs->codecpar->width = width;
    vs->codecpar->height = height;
    bool headerDone = false;
    int64_t firstVideo = -1;
    int64_t audioSamples = 0;
    // Holds decoded samples until a full encoder frame has built up, because the decoder's output
    // sizes need not match enc->frame_size.
    std::vector<float> fifo;
    AVFrame *in = av_frame_alloc();
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    // Moves every packet the encoder has ready into the file, rescaled from the encoder's time
    // base to the stream's.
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
        // The parser is given only the bytes after the file header, which is why the read position
        // skips that header first.
        std::fseek(f, static_cast<long>(hmv::kFileHeaderSize), SEEK_SET);
        hmv::FrameParser parser(size - static_cast<long>(hmv::kFileHeaderSize));
        auto onFrame = [&](const HmvFrameHeader &h, const std::string &payload) {
            if (h.type == hmv::H264I || h.type == hmv::H264P) {
                // The MP4 header is written lazily, at the first key frame, because the video
                // track's extradata comes from that frame; video before it and audio before the
                // header are dropped.
                if (!headerDone) {
                    if (h.type != hmv::H264I)
                        return;
                    // The key frame's parameter sets (Annex B) are the track's header.
                    const size_t idr = payload.find(std::string("\x00\x00\x01\x65", 4));
                    // The header is the payload before the first match of the pattern, also
                    // dropping one zero byte just before it; a match at 30 with a zero at 29 gives
                    // cut 29, and no match keeps the whole payload.
                    const size_t cut = idr == std::string::npos ? payload.size() : (idr > 0 && payload[idr - 1] == 0 ? idr - 1 : idr);
                    vs->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(cut + AV_INPUT_BUFFER_PADDING_SIZE));
                    std::memcpy(vs->codecpar->extradata, payload.data(), cut);
                    vs->codecpar->extradata_size = static_cast<int>(cut);
                    avio_open(&ofmt->pb, out.c_str(), AVIO_FLAG_WRITE);
                    if (avformat_write_header(ofmt, nullptr) < 0)
                        std::exit(3);
                    headerDone = true;
                    // Video timestamps are taken relative to this frame, so the first key frame
                    // gets pts 0.
                    firstVideo = h.timestampMs;
                }
                av_new_packet(pkt, static_cast<int>(payload.size()));
                std::memcpy(pkt->data, payload.data(), payload.size());
                pkt->stream_index = vs->index;
                // vs->time_base is read here, after the header, so any change the muxer made is
                // honoured; pts and dts are equal because no reordering is signalled.
                pkt->pts = pkt->dts = av_rescale_q(h.timestampMs - firstVideo, AVRational{1, 1000}, vs->time_base);
                pkt->flags = h.type == hmv::H264I ? AV_PKT_FLAG_KEY : 0;
                av_interleaved_write_frame(ofmt, pkt);
            } else if (h.type == hmv::G711A && headerDone) {
                av_new_packet(pkt, static_cast<int>(payload.size()));
                std::memcpy(pkt->data, payload.data(), payload.size());
                if (avcodec_send_packet(dec, pkt) == 0) {
                    while (avcodec_receive_frame(dec, in) == 0) {
                        // The A-law decoder's output is read as 16-bit samples; with one channel,
                        // data[0] holds them all.
                        const int16_t *s = reinterpret_cast<const int16_t *>(in->data[0]);
                        for (int i = 0; i < in->nb_samples; ++i)
                            fifo.push_back(s[i] / 32768.0f);
                    }
                }
                av_packet_unref(pkt);
                // Whole encoder frames are cut from the front of the fifo, and any remainder waits
                // for the next audio packet.
                while (fifo.size() >= static_cast<size_t>(enc->frame_size)) {
                    frame->nb_samples = enc->frame_size;
                    frame->format = AV_SAMPLE_FMT_FLTP;
                    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
                    frame->sample_rate = 8000;
                    av_frame_get_buffer(frame, 0);
                    std::memcpy(frame->data[0], fifo.data(), sizeof(float) * enc->frame_size);
                    fifo.erase(fifo.begin(), fifo.begin() + enc->frame_size);
                    // Audio pts counts samples in 1/8000 units from 0: after three 1024-sample
                    // frames it is 3072, which is 0.384 s, independent of the video's first
                    // timestamp.
                    frame->pts = audioSamples;
                    audioSamples += enc->frame_size;
                    avcodec_send_frame(enc, frame);
                    // Unreffing releases the buffer so that the next pass can allocate a fresh one
                    // through av_frame_get_buffer.
                    av_frame_unref(frame);
                    drainEncoder();
                }
            }
        };
        for (;;) {
            // The file is fed in 1 MiB chunks; the parser carries partial frames over from one
            // chunk to the next, and any status other than Ok abandons the rest of this piece.
            const size_t n = std::fread(buf.data(), 1, buf.size(), f);
            if (n == 0)
                break;
            if (parser.parseFrames(buf.data(), n, onFrame) != hmv::FrameParser::Status::Ok)
                break;
        }
        std::fclose(f);
    }
    // A null frame flushes the encoder, so audio it still holds reaches the file before the
    // trailer.
    avcodec_send_frame(enc, nullptr);
    drainEncoder();
    // Without a key frame no header was written, so neither a trailer nor a close is attempted.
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

// Runs one child, collects its output and its rusage, and keeps the fields after the child's final
// RESULT line along with its own peak resident size.
ChildResult runChild(const std::vector<std::string> &args)
{
    ChildResult r;
    struct rusage ru {};
    bench::runChildOutput(args, &r.out, &ru);
    if (std::getenv("BENCH_DOWNLOAD_LOG"))
        std::fwrite(r.out.data(), 1, r.out.size(), stderr);
    // The child's log shares its stdout: keep the result line only.
    const size_t at = r.out.rfind("RESULT ");
    // rfind takes the last RESULT line; without one the output is empty and every sscanf below
    // leaves its zero defaults.
    r.out = at == std::string::npos ? std::string() : r.out.substr(at + 7);
    r.peakKiB = ru.ru_maxrss;
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    // The child modes are matched before any option parsing, so their positional arguments never
    // reach bench::parseOptions.
    if (argc >= 7 && std::string(argv[1]) == "--child-download")
        return childDownload(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::string(argv[6]) == "file");
    if (argc >= 4 && std::string(argv[1]) == "--child-read")
        return childRead(argv[2], std::atoi(argv[3]));
    if (argc >= 4 && std::string(argv[1]) == "--child-read-files")
        return childReadFiles(argv[2], std::atoi(argv[3]));
    if (argc >= 6 && std::string(argv[1]) == "--child-remux")
        return childRemux(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));

    int minutes = 60;
    int fileMinutes = 30;
    bench::parseOptions(
        argc, argv,
        "A recording span downloaded in stream mode at full link speed and converted into its MP4,\n"
        "then a file-mode download of 10-minute device files, each against a bare Quorral read of\n"
        "the same stream and a libavformat remux of the same pieces. The device simulator runs in\n"
        "this process, each measured side in a child process of its own (BENCH_DOWNLOAD_LOG=1\n"
        "shows their logs).",
        {{"minutes", "", "the stream-mode span in minutes; less than 10 counts as 10 (60)",
          bench::intValue(&minutes)},
         {"file-minutes", "", "the file-mode span in minutes, in whole device files, at least one (30)",
          bench::intValue(&fileMinutes)}});
    // Stream mode allows any span of at least 10 minutes; file mode is rounded down to whole
    // 10-minute files, so 35 becomes 30 and 5 becomes 10.
    minutes = std::max(10, minutes);
    fileMinutes = std::max(10, fileMinutes / 10 * 10);
    QTemporaryDir tmp;
    const std::string fixturePath = tmp.filePath("fixture.json").toStdString();
    std::ofstream(fixturePath) << kFixture;
    sim::SimFixture fixture;
    fixture.load(QString::fromStdString(fixturePath));
    // The simulator serves every child from this process and stays up until both rows have
    // finished.
    devsim::DeviceServer server(fixture);
    if (!server.start("127.0.0.1", 0)) {
        std::fprintf(stderr, "device simulator did not start\n");
        return 1;
    }
    const std::string url = server.playUrl("BENCH1", static_cast<int64_t>(std::time(nullptr)) + 7200);
    // On Linux this path names the running executable, so children are started from the same
    // binary however it was invoked.
    const std::string self = "/proc/self/exe";  // this program, wherever it was started from

    std::printf("bench_download: %d-minute span, stream mode, 320x192 H.264 25 fps + G.711 A, full link speed\n",
                minutes);
    // The bare read runs first, on its own, so its peak and timing reflect no other child.
    const ChildResult read = runChild({self, "--child-read", url, std::to_string(minutes)});
    double readMs = 0;
    unsigned long long readBytes = 0;
    std::sscanf(read.out.c_str(), "%lf %llu", &readMs, &readBytes);

    struct Download {
        int status = 0;
        double downloadMs = 0, convMs = 0;
        long downloadStagePeak = 0;
        // Filled by sscanf with %4095s, which leaves room for the terminator and stops the path at
        // the first whitespace.
        char pieceDir[4096] = {};
        long peakKiB = 0;
    };
    auto download = [&](const std::string &u, const char *sn, const char *name, int span, const char *mode) {
        Download d;
        // Each download gets its own data directory under tmp, so settings, accounts and pieces of
        // different runs never mix.
        const std::string data = tmp.filePath(name).toStdString();
        QDir().mkpath(QString::fromStdString(data));
        const ChildResult r = runChild({self, "--child-download", u, sn, data, std::to_string(span), mode});
        std::sscanf(r.out.c_str(), "%d %lf %lf %ld %4095s", &d.status, &d.downloadMs, &d.convMs, &d.downloadStagePeak,
                    d.pieceDir);
        d.peakKiB = r.peakKiB;
        return d;
    };
    // The remux reads the pieces the download left behind, so it must run after that download,
    // while tmp still exists.
    auto remuxOf = [&](const Download &d, const char *out, int width, int height) {
        const ChildResult r = runChild({self, "--child-remux", d.pieceDir, tmp.filePath(out).toStdString(),
                                        std::to_string(width), std::to_string(height)});
        double ms = 0;
        std::sscanf(r.out.c_str(), "%lf", &ms);
        return std::make_pair(ms, r.peakKiB);
    };

    const Download dl = download(url, "BENCH1", "dl", minutes, "stream");
    const auto remux = remuxOf(dl, "remux.mp4", 320, 192);
    // A second, 10-minute stream download gives the comparison for whether the download-stage peak
    // grows with the span.
    const Download dl10 = download(url, "BENCH1", "dl10", 10, "stream");

    std::printf("  bare Quorral read:     %8.0f ms  %6.1f MiB  peak %6ld KiB\n", readMs, readBytes / 1048576.0,
                read.peakKiB);
    std::printf("  download (to pieces):  %8.0f ms  ratio to the bare read %.2f\n", dl.downloadMs,
                readMs > 0 ? dl.downloadMs / readMs : 0.0);
    std::printf("  conversion (to MP4):   %8.0f ms  (10 ms pause per MiB read included)\n", dl.convMs);
    std::printf("  libavformat remux:     %8.0f ms  ratio conversion / remux %.2f  peak %6ld KiB\n", remux.first,
                remux.first > 0 ? dl.convMs / remux.first : 0.0, remux.second);
    std::printf("  download stage peak:   %ld KiB (%d min)  %ld KiB (10 min)\n", dl.downloadStagePeak, minutes,
                dl10.downloadStagePeak);
    std::printf("  whole task peak RSS:   %ld KiB (%d min)  %ld KiB (10 min)  status %d\n", dl.peakKiB, minutes,
                dl10.peakKiB, dl.status);
    // Flushes the first row before the file-mode children start and add their own output.
    bench::flushOutput();

    // File mode: the device files themselves, at the demo's sub-stream size.
    const std::string url2 = server.playUrl("BENCH2", static_cast<int64_t>(std::time(nullptr)) + 7200);
    std::printf("bench_download: %d-minute span, file mode, 10-minute device files, 640x360 H.264 25 fps + G.711 A, "
                "full link speed\n",
                fileMinutes);
    const ChildResult fileRead = runChild({self, "--child-read-files", url2, std::to_string(fileMinutes)});
    double fileReadMs = 0;
    unsigned long long fileReadBytes = 0;
    std::sscanf(fileRead.out.c_str(), "%lf %llu", &fileReadMs, &fileReadBytes);
    // The mode argument "file" keeps the task in its own mode instead of forcing stream mode.
    const Download fdl = download(url2, "BENCH2", "file", fileMinutes, "file");
    const auto fileRemux = remuxOf(fdl, "file-remux.mp4", 640, 360);
    // The simulator is stopped only after every file-mode child, the remux included, has finished.
    server.stop();
    std::printf("  bare Quorral file read:%8.0f ms  %6.1f MiB  peak %6ld KiB\n", fileReadMs,
                fileReadBytes / 1048576.0, fileRead.peakKiB);
    std::printf("  download (to pieces):  %8.0f ms  ratio to the bare read %.2f\n", fdl.downloadMs,
                fileReadMs > 0 ? fdl.downloadMs / fileReadMs : 0.0);
    std::printf("  conversion (to MP4):   %8.0f ms  (10 ms pause per MiB read included)\n", fdl.convMs);
    std::printf("  libavformat remux:     %8.0f ms  ratio conversion / remux %.2f  peak %6ld KiB\n", fileRemux.first,
                fileRemux.first > 0 ? fdl.convMs / fileRemux.first : 0.0, fileRemux.second);
    std::printf("  download stage peak:   %ld KiB   whole task peak RSS: %ld KiB  status %d\n", fdl.downloadStagePeak,
                fdl.peakKiB, fdl.status);
    // The exit code is 0 only when both the stream-mode and file-mode main downloads report
    // DownloadFinished.
    return dl.status == DownloadFinished && fdl.status == DownloadFinished ? 0 : 1;
}
