// Recordings of real length in file mode. The device answers a request for a recording
// file of hours at once and streams it, from its start or from an offset near its end
// (the bytes of a resumed request are those of the first). A span over several device
// files of minutes each, downloaded by the download manager (halvex_download_driver)
// with the default download settings from halvex_sim, becomes one MP4 of the span:
// H.264 and H.265, with and without sound, checked by the video's duration, the time
// marks of its first and last pictures and the sound's duration. The files are long,
// their pictures small.
#include "tests/download/ChildProcess.h"
#include "tests/download/DownloadTestSupport.h"
#include "tests/download/DriverTestSupport.h"

#include "include/quorral.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "sim/device/TimeMark.h"
#include "tests/WaitScale.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

int64_t ms(const QDateTime &t) { return t.toMSecsSinceEpoch(); }

std::string recordName(const QDateTime &from, const QDateTime &to)
{
    const QString f = QStringLiteral("yyyyMMddHHmmss");
    return "1_" + from.toString(f).toStdString() + "_" + to.toString(f).toStdString() + ".hmv";
}

// ---- requests of long device files, through Quorral against the device simulator

// Two-hour recording files of small pictures: a device that made a file before answering
// would answer none of them within Quorral's reply time-out.
const char kLongFixture[] = R"({
  "relay": { "host": "127.0.0.1", "port": 0 },
  "playUrlSecret": "long-files-secret",
  "enterprises": [ { "code": "l", "id": "ent-l",
    "accounts": [ { "account": "a", "password": "p", "userId": "u", "authorities": [] } ],
    "devices": [
      { "id": "l1", "sn": "LONG264", "name": "l1", "type": "IPC", "online": true, "codec": "H264",
        "audio": true, "audioCodec": "G711A",
        "record": { "schedule": [["00:00:00", "24:00:00"]], "fileSec": 7200, "width": 192, "height": 96, "fps": 25 } },
      { "id": "l2", "sn": "LONG265", "name": "l2", "type": "IPC", "online": true, "codec": "H265",
        "audio": true, "audioCodec": "AAC", "audioRate": 32000,
        "record": { "schedule": [["00:00:00", "24:00:00"]], "fileSec": 7200, "width": 192, "height": 96, "fps": 25 } },
      { "id": "l3", "sn": "LONGMUTE", "name": "l3", "type": "IPC", "online": true, "codec": "H264",
        "record": { "schedule": [["00:00:00", "24:00:00"]], "fileSec": 7200, "width": 192, "height": 96, "fps": 12 } } ] } ]
})";

// The bytes of one download stream.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;  // guarded by mutex

    static void onData(unsigned, unsigned, const uint8_t *data, uint64_t size, void *user)
    {
        auto *r = static_cast<Received *>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->bytes.insert(r->bytes.end(), data, data + size);
        r->changed.notify_all();
    }
    // Waits (at most ms, scaled) for n bytes; the bytes received by then.
    std::vector<uint8_t> waitFor(size_t n, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), [&] { return bytes.size() >= n; });
        return bytes;
    }
};

template <class T>
T fieldAt(const std::vector<uint8_t> &b, size_t off)
{
    T v{};
    if (off + sizeof(T) <= b.size())
        std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

class LongFileRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        const QString path = dir_.filePath(QStringLiteral("fixture.json"));
        std::ofstream(path.toStdString()) << kLongFixture;
        ASSERT_TRUE(fixture_.load(path));
        server_ = std::make_unique<devsim::DeviceServer>(fixture_);
        ASSERT_TRUE(server_->start("127.0.0.1", 0));
        QUORRAL_Init();
    }
    void TearDown() override
    {
        if (login_)
            QUORRAL_Logout(login_);
        server_->stop();
    }
    unsigned login(const std::string &sn)
    {
        const std::string url = server_->playUrl(sn, static_cast<int64_t>(std::time(nullptr)) + 600);
        LoginParamsV2 p{};
        p.loginType = 1;
        p.playUrl = url.c_str();
        p.playUrlLength = url.size();
        // Quorral's 5 s for an answer, scaled: the simulator answers a long file as soon as
        // its picture setting is calibrated, which under a sanitizer on a loaded machine
        // took longer (a device that made the file first would still take many times that).
        p.replyTimeoutMs = halvextest::scaledMs(5000);
        if (login_)
            QUORRAL_Logout(login_);
        login_ = 0;
        EXPECT_EQ(QUORRAL_LoginV2(&p, &login_, nullptr, nullptr), 0);
        return login_;
    }
    // Opens a download of `name` from `offset`; Quorral's result code, the announced size.
    int open(const std::string &name, uint64_t offset, Received &into, unsigned &stream, uint64_t &size)
    {
        QuorralDownloadRequest req{};
        req.channel = 1;
        std::strncpy(req.fileName, name.c_str(), sizeof(req.fileName) - 1);
        req.byteOffset = offset;
        QuorralDownloadResult res{};
        const int rc = QUORRAL_OpenDownload(login_, &req, &res, &stream, &Received::onData, &into);
        size = res.fileSize;
        return rc;
    }

    QTemporaryDir dir_;
    sim::SimFixture fixture_;
    std::unique_ptr<devsim::DeviceServer> server_;
    unsigned login_ = 0;
};

// A two-hour file is answered at once (a device that made it first would time out), with
// its size; it starts with its header; its last bytes come without the two hours before
// them, and a request resumed further on gets the same bytes as the first.
TEST_F(LongFileRequestTest, HourLongFilesAreAnsweredAtOnceAndStreamedFromAnyOffset)
{
    const QDateTime from = dltest::at(2, 0, 0);
    const QDateTime to = dltest::at(4, 0, 0);
    const struct {
        const char *name;
        const char *sn;
        int32_t videoCodec;  // header word 36
        int32_t audioCodec;  // header word 52
    } cases[] = {
        {"H.264 with G.711 A", "LONG264", 1, 5},
        {"H.265 with AAC", "LONG265", 4, 4},
        {"H.264 without sound", "LONGMUTE", 1, -1},
    };
    const std::string name = recordName(from, to);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(login(c.sn), 0u);

        Received head;
        unsigned stream = 0;
        uint64_t size = 0;
        ASSERT_EQ(open(name, 0, head, stream, size), 0);
        ASSERT_GT(size, 7200u * 25 * 16);
        const std::vector<uint8_t> start = head.waitFor(64 * 1024, 30000);
        QUORRAL_CloseDownload(stream);
        ASSERT_GE(start.size(), 64u * 1024);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(start.data())), "hmv v2.0");
        EXPECT_EQ(fieldAt<int32_t>(start, 36), c.videoCodec);
        EXPECT_EQ(fieldAt<int32_t>(start, 52), c.audioCodec);
        EXPECT_EQ(fieldAt<int32_t>(start, 64), 7200);
        EXPECT_EQ(fieldAt<int64_t>(start, 68), ms(from));
        EXPECT_EQ(fieldAt<int64_t>(start, 76), ms(to));

        // The end of the file, asked for twice from offsets near it.
        const uint64_t nearEnd = size - 300000;
        const uint64_t further = size - 120000;
        Received tail;
        uint64_t size2 = 0;
        ASSERT_EQ(open(name, nearEnd, tail, stream, size2), 0);
        EXPECT_EQ(size2, size);
        const std::vector<uint8_t> end = tail.waitFor(size - nearEnd, 60000);
        QUORRAL_CloseDownload(stream);
        ASSERT_EQ(end.size(), size - nearEnd);

        Received again;
        ASSERT_EQ(open(name, further, again, stream, size2), 0);
        const std::vector<uint8_t> resumed = again.waitFor(size - further, 60000);
        QUORRAL_CloseDownload(stream);
        ASSERT_EQ(resumed.size(), size - further);
        EXPECT_TRUE(std::equal(resumed.begin(), resumed.end(), end.begin() + static_cast<long>(further - nearEnd)));
    }
}

// ---- spans over several device files, through the download manager

struct Mp4Span {
    bool opened = false;
    int64_t firstPtsMs = -1;
    int64_t endPtsMs = -1;  // the last picture's time stamp plus its duration
    int64_t audioFirstMs = -1;
    int64_t audioEndMs = -1;  // the last sound frame's time stamp plus its duration
    uint64_t firstMark = 0;
    uint64_t lastMark = 0;
};

// Reads the whole MP4 but decodes only its first picture and its last group of pictures.
Mp4Span readSpan(const std::string &path, int fps)
{
    Mp4Span out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return out;
    const int v = avformat_find_stream_info(fmt, nullptr) >= 0
                      ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                      : -1;
    if (v < 0) {
        avformat_close_input(&fmt);
        return out;
    }
    out.opened = true;
    const AVRational tb = fmt->streams[v]->time_base;
    const int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    std::vector<AVPacket *> first, lastGroup;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (a >= 0 && pkt->stream_index == a) {
            const AVRational atb = fmt->streams[a]->time_base;
            const int64_t t = av_rescale_q(pkt->pts, atb, AVRational{1, 1000});
            if (out.audioFirstMs < 0)
                out.audioFirstMs = t;
            out.audioEndMs = t + av_rescale_q(pkt->duration, atb, AVRational{1, 1000});
        }
        if (pkt->stream_index == v) {
            const int64_t t = av_rescale_q(pkt->pts, tb, AVRational{1, 1000});
            const int64_t d = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, AVRational{1, 1000}) : 1000 / fps;
            if (out.firstPtsMs < 0) {
                out.firstPtsMs = t;
                first.push_back(av_packet_clone(pkt));
            }
            out.endPtsMs = t + d;
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                for (AVPacket *p : lastGroup)
                    av_packet_free(&p);
                lastGroup.clear();
            }
            lastGroup.push_back(av_packet_clone(pkt));
        }
        av_packet_unref(pkt);
    }
    // The time marks of the first and the last decoded picture of a run of packets.
    auto marks = [&](const std::vector<AVPacket *> &packets, uint64_t &firstMark, uint64_t &lastMark) {
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[v]->codecpar->codec_id);
        AVCodecContext *dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmt->streams[v]->codecpar);
        dec->thread_count = 1;
        AVFrame *frame = av_frame_alloc();
        if (avcodec_open2(dec, codec, nullptr) == 0) {
            auto take = [&] {
                while (avcodec_receive_frame(dec, frame) == 0) {
                    uint64_t mark = 0;
                    if (devsim::readTimeMark(frame->data[0], frame->linesize[0], frame->width, frame->height, &mark)) {
                        if (!firstMark)
                            firstMark = mark;
                        lastMark = mark;
                    }
                }
            };
            for (AVPacket *p : packets)
                if (avcodec_send_packet(dec, p) == 0)
                    take();
            avcodec_send_packet(dec, nullptr);
            take();
        }
        av_frame_free(&frame);
        avcodec_free_context(&dec);
    };
    uint64_t unused = 0;
    marks(first, out.firstMark, unused);
    uint64_t groupFirst = 0;
    marks(lastGroup, groupFirst, out.lastMark);
    for (AVPacket *p : first)
        av_packet_free(&p);
    for (AVPacket *p : lastGroup)
        av_packet_free(&p);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// The demo world's cameras, each recording all day in files of three minutes of small
// pictures (their own frame rates and sound kept).
const char *const kCameras[] = {"HVX1001", "HVX1002", "HVX1101", "HVX3901"};
constexpr int kFileSec = 180;

class LongSpanDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        const QString fixture = dir_.filePath("fixture.json");
        ASSERT_TRUE(dltest::writeDemoWithRecords(
            QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), fixture,
            std::vector<const char *>(std::begin(kCameras), std::end(kCameras)),
            QJsonObject{{"schedule", QJsonArray{QJsonArray{"00:00:00", "24:00:00"}}},
                        {"fileSec", kFileSec},
                        {"width", 192},
                        {"height", 96}}));
        const std::string ca = dir_.filePath("ca.pem").toStdString();
        ASSERT_TRUE(sim_.start({HALVEX_SIM_BIN, "--fixture", fixture.toStdString(), "--platform-port", "0",
                                "--device-port", "0", "--device-control-port", "0", "--ca-out", ca}));
        const std::string port = sim_.waitLine("platform port: ", 30000);
        ASSERT_FALSE(port.empty()) << sim_.output();
        // The deployment's download settings: nothing in [download].
        system_ = dir_.filePath("system.ini").toStdString();
        std::ofstream(system_) << "[platform]\nurl=https://127.0.0.1:" << port << "\ncaFile=" << ca << "\n";
    }

    QTemporaryDir dir_;
    dltest::ChildProcess sim_;
    std::string system_;
};

// 10:01:30 to 10:07:40 crosses the files of 10:00, 10:03 and 10:06; the default settings
// move it one second later (diffSec) and download it in file mode (over 300 s).
TEST_F(LongSpanDownloadTest, SpansOverSeveralFilesBecomeOneMp4OfTheSpan)
{
    const QDateTime from = dltest::at(10, 1, 30);
    const QDateTime to = dltest::at(10, 7, 40);
    const int64_t spanStartMs = ms(from) + 1000;
    const int64_t spanMs = (from.secsTo(to) + 1) * 1000;
    const struct {
        const char *name;
        const char *store;
        const char *camera;
        int fps;
        bool sound;
    } cases[] = {
        {"H.264 with G.711 A", "s-101", "d-1001", 25, true},
        {"H.265 with AAC at 16 kHz", "s-101", "d-1002", 25, true},
        {"H.265 without sound", "s-102", "d-1101", 12, false},
        {"H.264 without sound", "s-390", "d-3901", 15, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString data = dir_.filePath(QString::fromUtf8(c.camera));
        {
            dltest::ChildProcess run;
            ASSERT_TRUE(run.start({DOWNLOAD_DRIVER_BIN, "--data", data.toStdString(), "--system", system_, "--store",
                                   c.store, "--camera", c.camera, "--create",
                                   from.toString("yyyy-MM-dd HH:mm:ss").toStdString(),
                                   to.toString("yyyy-MM-dd HH:mm:ss").toStdString(), "--wait", "240"}));
            ASSERT_EQ(run.wait(260000), 0) << run.output();
        }
        // One work piece per device file, one MP4.
        EXPECT_EQ(dltest::filesUnder(data + "/Corvane/Halvex/Account", "*.hmv").size(), 3);
        const QStringList mp4 = dltest::filesUnder(data + "/Corvane/Halvex/LocalVideo", "*.mp4");
        ASSERT_EQ(mp4.size(), 1);
        const Mp4Span got = readSpan(mp4[0].toStdString(), c.fps);
        ASSERT_TRUE(got.opened);
        // Within one picture: frame times are whole milliseconds of 1000 / fps.
        const int64_t frameMs = (1000 + c.fps - 1) / c.fps;
        EXPECT_EQ(got.firstPtsMs, 0);
        EXPECT_NEAR(static_cast<double>(got.endPtsMs - got.firstPtsMs), static_cast<double>(spanMs),
                    static_cast<double>(frameMs));
        EXPECT_EQ(static_cast<int64_t>(got.firstMark), spanStartMs);
        EXPECT_NEAR(static_cast<double>(got.lastMark), static_cast<double>(spanStartMs + spanMs - frameMs),
                    static_cast<double>(frameMs));
        // The sound lasts as long, within one frame of the MP4's AAC (1024 samples, at
        // 8 kHz at most 128 ms).
        if (c.sound) {
            EXPECT_LE(got.audioFirstMs, got.firstPtsMs + 128);
            EXPECT_NEAR(static_cast<double>(got.audioEndMs), static_cast<double>(got.endPtsMs), 128.0);
        }
    }
}

}  // namespace
