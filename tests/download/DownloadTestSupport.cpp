/*
 * Builds the shared world of the download tests and reads back their results. Env::get creates,
 * once per process, a temporary data folder, the SDK environment bounds, the settings, account and
 * task pool, and an in-process device simulator, then writes a default system.ini. Env::system
 * rewrites that file between cases, and Env::url asks the simulator for a play URL with an
 * absolute expiry. channelNode turns a fixed table of keys into DeviceNode objects pointing at the
 * simulator. Watch collects a task's hook calls under one mutex and condition variable for bounded
 * waits, and readMp4 demuxes and decodes a file to report its tracks, timestamps and embedded time
 * marks.
 */
#include "tests/download/DownloadTestSupport.h"
#include "tests/WaitScale.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/platform/User.h"
#include "include/TarvelApi.h"
#include "include/quorral.h"
#include "sim/device/TimeMark.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#ifndef DOWNLOAD_TEST_FIXTURE
#error "DOWNLOAD_TEST_FIXTURE must name the test fixture file"
#endif

namespace dltest {

Env &Env::get()
{
    // A function-local static is initialised once, even when several threads call get() first, so
    // every later call returns the same Env.
    static Env *env = [] {
        auto *e = new Env;  // lives to the end of the process: pools and threads use it
        // Static so the folder outlives the lambda and stays until exit; the environment variables
        // below are set before any library is started, so those libraries can read them at their
        // init.
        static QTemporaryDir dir;
        e->dataDir = dir.path();
        ::setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
        // The device SDK's bounds of a silent link and of an answer grow with the wait
        // scale: under a sanitizer on a loaded machine the in-process simulator can be
        // silent longer (a link was dropped under a stream-mode request).
        ::setenv("QUORRAL_DEAD_MS", std::to_string(halvextest::scaledMs(2500)).c_str(), 1);
        ::setenv("QUORRAL_REPLY_MS", std::to_string(halvextest::scaledMs(5000)).c_str(), 1);
        ::setenv("QUORRAL_PING_MS", "500", 1);
        ::setenv("QUORRAL_RETRY_MS", "6000", 1);
        ::setenv("QUORRAL_RETRY_INTERVAL_MS", "100", 1);
        ::setenv("QUORRAL_RETRY_SLOW_MS", "300", 1);
        // The folder must exist before the settings load from it, and the pool and both SDKs start
        // only after the account is set.
        QDir().mkpath(appDataPath() + QStringLiteral("Account/"));
        Setting::instance().load(appDataPath());
        User::instance()->setAccount(QStringLiteral("dl"), QStringLiteral("a"));
        TaskQPool::instance().start();
        QUORRAL_Init();
        TARVEL_Init();
        e->fixture.load(QString::fromUtf8(DOWNLOAD_TEST_FIXTURE));
        e->server = std::make_unique<devsim::DeviceServer>(e->fixture);
        // Port 0 lets the system pick a free port; a failed start is kept in started for the tests
        // to check rather than aborting here.
        e->started = e->server->start("127.0.0.1", 0);
        // Writes a system.ini with no extra download lines, so a configuration exists before any
        // case calls system() itself.
        e->system("");
        return e;
    }();
    return *env;
}

std::string Env::url(const std::string &sn, int64_t validSec) const
{
    // The expiry is absolute: called at time T with validSec 600, the URL expires at T + 600
    // seconds.
    return server->playUrl(sn, static_cast<int64_t>(std::time(nullptr)) + validSec);
}

void Env::system(const std::string &downloadLines, int timeoutSec) const
{
    const QString path = dataDir + QStringLiteral("/system.ini");
    std::ofstream out(path.toStdString(), std::ios::trunc);
    // Short spans: stream mode up to 5 s, no start shift.
    const int watchdogSec = (halvextest::scaledMs(timeoutSec * 1000) + 999) / 1000;
    // The caller's lines follow the fixed keys inside the same [download] section.
    out << "[download]\nplaybackModeMinSec=5\ntimeout=" << watchdogSec << "\ndiffSec=0\n" << downloadLines << "\n";
    out.close();
    // The stream is closed first so the whole file is on disk when System reads it.
    System::instance().load(path);
}

std::shared_ptr<DeviceNode> channelNode(const std::string &which, int64_t urlValidSec)
{
    Env &env = Env::get();
    // A key not in the table returns this node without ever updating it.
    auto node = std::make_shared<DeviceNode>();
    struct Known {
        const char *key, *sn, *id, *name;
        int chnno;
    } known[] = {
        {"c1", "DLCAM1", "c1", "门口", 1},
        {"c2", "DLCAM2", "c2", "仓库", 1},
        {"c3", "DLCAM3", "c3", "前台", 1},
        {"n1#2", "DLNVR1", "cam-n1-2", "后厨", 2},
    };
    for (const Known &k : known) {
        if (which != k.key)
            continue;
        // For the NVR entry the device node gets a serial the simulator does not serve and an
        // unusable URL, so only the linked channel node carries the working serial, channel and
        // URL.
        const bool viaNvr = which == "n1#2";
        const QString url = QString::fromStdString(env.url(k.sn, urlValidSec));
        node->update([&](DeviceNodeData &d) {
            d.type = DeviceNode::Device;
            d.online = 1;
            d.id = QString::fromUtf8(k.id);
            d.sid = QStringLiteral("store-1");
            d.name = QString::fromUtf8(k.name);
            d.fullName = QStringLiteral("店铺_") + d.name;
            d.deviceSn = viaNvr ? QStringLiteral("IPC-NOT-SERVED") : QString::fromUtf8(k.sn);
            d.chnno = viaNvr ? 1 : k.chnno;
            d.playUrl = viaNvr ? QStringLiteral("zq://127.0.0.1:1/none") : url;
        });
        if (viaNvr) {
            auto ch = std::make_shared<DeviceNode>();
            ch->update([&](DeviceNodeData &d) {
                d.type = DeviceNode::Channel;
                d.online = 1;
                d.id = QStringLiteral("n1#2");
                d.sid = QStringLiteral("store-1");
                d.name = QString::fromUtf8(k.name);
                d.deviceSn = QString::fromUtf8(k.sn);
                d.chnno = k.chnno;
                d.playUrl = url;
            });
            node->linkNvrChannel(ch);
        }
    }
    return node;
}

QDateTime at(int h, int m, int s)
{
    // Uses yesterday's local date.
    return QDateTime(QDate::currentDate().addDays(-1), QTime(h, m, s));
}

void Watch::attach(DownloadNode &task, int index)
{
    task.setIndex(index);
    // Hooks may run on the task's threads; each one records under the mutex and wakes every
    // waiter.
    task.setStatusHook([this](int, int status) {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
        changed.notify_all();
    });
    DownloadNode *reporter = &task;  // the hook runs in the task's own calls
    task.setProgressHook([this, reporter](int, int p) {
        // allReceived is read before the lock is taken, so no lock of the Watch is held while the
        // task is called.
        const bool received = reporter->allReceived();
        std::lock_guard<std::mutex> lock(mutex);
        progress = p;
        progressReports.push_back({p, received});
        changed.notify_all();
    });
    task.setAuthHook([this](int) {
        std::lock_guard<std::mutex> lock(mutex);
        ++auth;
        changed.notify_all();
    });
    task.setStoppedHook([this](const QString &) {
        std::lock_guard<std::mutex> lock(mutex);
        ++stopped;
        changed.notify_all();
    });
}

int Watch::waitStatus(std::initializer_list<int> wanted, int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    int seen = -1;
    // Only the latest status is tested, so a wanted status that was already replaced does not end
    // the wait.
    changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), [&] {
        if (statuses.empty())
            return false;
        seen = statuses.back();
        for (int w : wanted)
            if (w == seen)
                return true;
        return false;
    });
    // Returns the last status even after a timeout, and -1 if the task never reported one.
    return statuses.empty() ? -1 : statuses.back();
}

bool Watch::waitProgressAtLeast(int p, int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), [&] { return progress >= p; });
}

bool Watch::waitStopped(int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), [&] { return stopped > 0; });
}

std::vector<uint8_t> readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Mp4Info readMp4(const std::string &path, bool keepPayloads)
{
    Mp4Info info;
    AVFormatContext *fmt = nullptr;
    // On any open failure info keeps opened false and its defaults.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return info;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return info;
    }
    info.opened = true;
    int vIndex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters *par = fmt->streams[i]->codecpar;
        // Only the first video stream is used; if there are several audio streams, the last one's
        // codec name is kept.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && vIndex < 0) {
            vIndex = static_cast<int>(i);
            info.videoCodec = avcodec_get_name(par->codec_id);
            // codec_tag is a four-character code stored low byte first; byte 0 becomes the first
            // character, and tag[4] stays the terminator.
            char tag[5] = {};
            for (int b = 0; b < 4; ++b)
                tag[b] = static_cast<char>((par->codec_tag >> (8 * b)) & 0xff);
            info.videoTag = tag;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            info.audioCodec = avcodec_get_name(par->codec_id);
        }
    }
    AVCodecContext *dec = nullptr;
    if (vIndex >= 0) {
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[vIndex]->codecpar->codec_id);
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmt->streams[vIndex]->codecpar);
        dec->thread_count = 1;
        avcodec_open2(dec, codec, nullptr);
    }
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    // Drains every frame the decoder has ready; a time mark is read from the first plane of each
    // picture, and firstMark is set only while it is still zero.
    auto takeFrames = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            uint64_t ms = 0;
            if (devsim::readTimeMark(frame->data[0], frame->linesize[0], frame->width, frame->height, &ms)) {
                if (!info.firstMark)
                    info.firstMark = ms;
                info.lastMark = ms;
            }
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vIndex) {
            const AVRational tb = fmt->streams[vIndex]->time_base;
            // The pts is rescaled to milliseconds: pts 90000 in a 1/90000 time base gives 1000.
            const int64_t ms = av_rescale_q(pkt->pts, tb, AVRational{1, 1000});
            if (info.videoPackets == 0) {
                info.firstIsKey = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
                info.firstPtsMs = ms;
            }
            info.lastPtsMs = ms;
            ++info.videoPackets;
            if (keepPayloads)
                info.videoPayloads.emplace_back(pkt->data, pkt->data + pkt->size);
            // Frames are drained only when the packet was accepted.
            if (dec && avcodec_send_packet(dec, pkt) == 0)
                takeFrames();
        }
        av_packet_unref(pkt);
    }
    if (dec) {
        // Sending a null packet flushes the decoder so its buffered last frames are also read.
        avcodec_send_packet(dec, nullptr);
        takeFrames();
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return info;
}

}  // namespace dltest
