// A download task against the in-process device simulator: spans in both modes become
// one playable MP4 of the span (checked by the pictures' time marks), and the faults of
// the control port end as they should.
#include "tests/download/DownloadTestSupport.h"
#include "tests/WaitScale.h"

#include "halvex/core/Setting.h"
#include "halvex/core/System.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace dltest;

namespace {

int64_t ms(const QDateTime &t) { return t.toMSecsSinceEpoch(); }

class DownloadNodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Env::get().started);
        Env::get().system("");
    }
    void TearDown() override
    {
        for (auto &t : tasks_) {
            t.first->stop();
            t.second->waitStopped(10000);
        }
        tasks_.clear();
        DownloadNode::setDeviceRefresher(nullptr);
    }
    std::shared_ptr<DownloadNode> make(const std::string &which, const QDateTime &from, const QDateTime &to,
                                       Watch *&watch, int64_t urlValidSec = 600)
    {
        auto task = std::make_shared<DownloadNode>();
        task->init(channelNode(which, urlValidSec), TimeRange{from, to});
        auto w = std::make_shared<Watch>();
        w->attach(*task);
        watch = w.get();
        tasks_.emplace_back(task, w);
        return task;
    }

    std::vector<std::pair<std::shared_ptr<DownloadNode>, std::shared_ptr<Watch>>> tasks_;
};

struct SpanCase {
    const char *name;
    const char *channel;
    QDateTime from, to;
    int mode;
    const char *videoTag;
    bool audio;
    int fps;
    // The span's recorded part ends here (a gap follows), else 0.
    int64_t recordedUntilMs;
};

// Every span ends as one MP4: avc1/hvc1 and AAC, the first video sample a key frame at
// 0, the pictures from the span's start up to and including the one at its end (start +
// duration), or up to the last recorded picture before a gap.
TEST_F(DownloadNodeTest, SpansBecomeOnePlayableMp4OfTheSpan)
{
    const SpanCase cases[] = {
        {"stream mode", "c1", at(10, 20, 0), at(10, 20, 4), DownloadStreamMode, "avc1", true, 25, 0},
        {"file mode across two files", "c1", at(10, 20, 3), at(10, 20, 11), DownloadFileMode, "avc1", true, 25, 0},
        {"stream mode across two files (device word 916)", "c2", at(10, 20, 6), at(10, 20, 14), DownloadStreamMode,
         "hvc1", true, 25, 0},
        {"file mode into a gap", "c1", at(9, 59, 54), at(10, 0, 5), DownloadFileMode, "avc1", true, 25,
         ms(at(10, 0, 0))},
        {"NVR channel", "n1#2", at(10, 20, 0), at(10, 20, 4), DownloadStreamMode, "hvc1", true, 25, 0},
        {"PCM sound at 15 fps (device word 916)", "c3", at(10, 20, 0), at(10, 20, 8), DownloadStreamMode, "avc1", true,
         15, 0},
    };
    for (const SpanCase &c : cases) {
        SCOPED_TRACE(c.name);
        Watch *watch = nullptr;
        auto task = make(c.channel, c.from, c.to, watch);
        task->start();
        ASSERT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 60000), DownloadFinished);
        EXPECT_EQ(task->mode(), c.mode);
        EXPECT_EQ(task->progress(), 100);
        const Mp4Info mp4 = readMp4(task->outputFilePath().toStdString());
        ASSERT_TRUE(mp4.opened);
        EXPECT_EQ(mp4.videoTag, c.videoTag);
        EXPECT_EQ(mp4.audioCodec, c.audio ? "aac" : "");
        EXPECT_TRUE(mp4.firstIsKey);
        EXPECT_EQ(mp4.firstPtsMs, 0);
        const int64_t frameMs = 1000 / c.fps;
        const int64_t durationMs = (c.from.secsTo(c.to) + 1) * 1000;
        EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), ms(c.from));
        const int64_t expectedLast = c.recordedUntilMs ? c.recordedUntilMs - frameMs : ms(c.from) + durationMs;
        // Within half a frame: one frame more or less is a fault.
        EXPECT_NEAR(static_cast<double>(mp4.lastMark), static_cast<double>(expectedLast), frameMs / 2.0);
        EXPECT_NEAR(static_cast<double>(mp4.lastPtsMs), static_cast<double>(expectedLast - ms(c.from)), frameMs / 2.0);
        // The pieces stay as work files; in file mode they are the device's files.
        if (c.mode == DownloadFileMode) {
            const QStringList pieces = task->pieces();
            ASSERT_FALSE(pieces.isEmpty());
            const QString first = QFileInfo(pieces[0]).fileName();
            EXPECT_TRUE(first.endsWith(QStringLiteral(".0.hmv")));
        }
    }
}

// File mode: each piece is byte-equal to the device's recording file.
TEST_F(DownloadNodeTest, FileModePiecesEqualTheDeviceFiles)
{
    Watch *watch = nullptr;
    auto task = make("c1", at(11, 0, 5), at(11, 0, 14), watch);
    task->start();
    ASSERT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 60000), DownloadFinished);
    const QStringList pieces = task->pieces();
    ASSERT_EQ(pieces.size(), 2);
    const std::string day = at(0, 0, 0).toString(QStringLiteral("yyyyMMdd")).toStdString();
    const std::string names[] = {"1_" + day + "110000_" + day + "110010.hmv", "1_" + day + "110010_" + day + "110020.hmv"};
    for (int i = 0; i < 2; ++i) {
        const std::string &name = names[i];
        auto device = Env::get().server->recordingFile("DLCAM1", name);
        ASSERT_TRUE(device) << name;
        EXPECT_TRUE(readAll(pieces[i].toStdString()) == *device) << name;
    }
}

// Spans the device cannot serve fail, with nothing left behind.
TEST_F(DownloadNodeTest, SpansWithoutRecordingFail)
{
    Watch *watch = nullptr;
    auto task = make("c1", at(10, 0, 5), at(10, 0, 20), watch);
    task->start();
    EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 30000), DownloadFailed);
    EXPECT_FALSE(QFile::exists(task->outputFilePath()));
}

}  // namespace

namespace {

struct FaultCase {
    const char *name;
    const char *channel;
    bool streamMode;
    int slowBytesPerSec;
    // Acts on the running task once its progress reached `afterProgress`.
    int afterProgress;
    std::function<void(DownloadNode &, Watch &, const std::string &sn)> fault;
    int expected;  // final status
    // The task's watchdog: short only where the case is about it, so that a slow machine
    // does not time out the others. Scaled like the waits (tests/WaitScale.h).
    int watchdogSec = 30;
};

std::string snOf(const char *channel)
{
    return std::string(channel) == "c1" ? "DLCAM1" : std::string(channel) == "c2" ? "DLCAM2" : "DLCAM3";
}

int countTags(const std::vector<uint8_t> &bytes)
{
    const std::string s(bytes.begin(), bytes.end());
    int n = 0;
    for (size_t at = s.find(hmv::kTag); at != std::string::npos; at = s.find(hmv::kTag, at + 1))
        ++n;
    return n;
}

}  // namespace

// Control-port faults while a task downloads: what the task ends as, and what it
// leaves (pieces byte-equal after a reconnect, one header per stream piece, device
// links closed after a failure).
TEST_F(DownloadNodeTest, ControlPortFaults)
{
    devsim::DeviceServer &server = *Env::get().server;
    const FaultCase cases[] = {
        {"drop mid-file, file mode", "c1", false, 300000, 10,
         [&](DownloadNode &, Watch &, const std::string &sn) { server.dropLinks(sn); }, DownloadFinished},
        {"drop mid-file, stream mode", "c1", true, 200000, 10,
         [&](DownloadNode &, Watch &, const std::string &sn) { server.dropLinks(sn); }, DownloadFinished},
        {"garbage on the link", "c1", false, 300000, 10,
         [&](DownloadNode &, Watch &, const std::string &sn) { server.sendGarbage(sn); }, DownloadFinished},
        {"stall past the time-out", "c1", true, 60000, 1,
         [&](DownloadNode &, Watch &, const std::string &sn) { server.setStalled(sn, true); }, DownloadFailed, 2},
        {"slow, paused past the time-out, resumed", "c1", false, 300000, 10,
         [&](DownloadNode &task, Watch &w, const std::string &) {
             task.pause();
             EXPECT_EQ(w.waitStatus({DownloadPaused}, 5000), DownloadPaused);
             // Past two periods of the 4 s watchdog: a paused task does not time out.
             std::unique_lock<std::mutex> lock(w.mutex);
             EXPECT_FALSE(w.changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(8500)),
                                             [&] { return w.statuses.back() == DownloadFailed; }));
             lock.unlock();
             task.resume();
         },
         DownloadFinished, 4},
        {"stream mode paused and resumed", "c2", true, 200000, 10,
         [&](DownloadNode &task, Watch &w, const std::string &) {
             task.pause();
             EXPECT_EQ(w.waitStatus({DownloadPaused}, 5000), DownloadPaused);
             task.resume();
         },
         DownloadFinished},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        Env::get().system("", c.watchdogSec);
        const std::string sn = snOf(c.channel);
        server.setSlowLink(sn, c.slowBytesPerSec);
        Watch *watch = nullptr;
        const QDateTime from = at(12, 0, 2);
        const QDateTime to = c.streamMode ? at(12, 0, 6) : at(12, 0, 13);
        auto task = make(c.channel, from, to, watch);
        task->start();
        ASSERT_TRUE(watch->waitProgressAtLeast(c.afterProgress, 20000));
        c.fault(*task, *watch, sn);
        const int end = watch->waitStatus({DownloadFinished, DownloadFailed}, 60000);
        server.setStalled(sn, false);
        server.setSlowLink(sn, 0);
        EXPECT_EQ(end, c.expected);
        if (end == DownloadFinished) {
            const Mp4Info mp4 = readMp4(task->outputFilePath().toStdString());
            EXPECT_TRUE(mp4.firstIsKey);
            EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), ms(from));
            EXPECT_NEAR(static_cast<double>(mp4.lastMark), static_cast<double>(ms(to) + 1000), 20.0);
            for (int i = 0; i < task->pieces().size(); ++i) {
                const std::vector<uint8_t> piece = readAll(task->pieces()[i].toStdString());
                if (!c.streamMode) {
                    const std::string day = at(0, 0, 0).toString(QStringLiteral("yyyyMMdd")).toStdString();
                    const std::string name = i == 0 ? "1_" + day + "120000_" + day + "120010.hmv"
                                                    : "1_" + day + "120010_" + day + "120020.hmv";
                    auto device = server.recordingFile(sn, name);
                    ASSERT_TRUE(device);
                    EXPECT_TRUE(piece == *device) << "piece " << i << " differs from " << name;
                } else {
                    EXPECT_EQ(countTags(piece), 1) << "piece " << i;
                }
            }
        } else {
            EXPECT_FALSE(QFile::exists(task->outputFilePath()));
            // The failed task keeps no link to the device.
            for (int i = 0; i < halvextest::scaledMs(100) && server.linkCount(sn) > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(server.linkCount(sn), 0);
        }
    }
}

// Login faults: stale play URLs are refreshed (13), an offline device fails the task
// (100), a refused login (16) asks for credentials and fails; a retry after the device
// is back starts from nothing and finishes.
TEST_F(DownloadNodeTest, LoginFaultsAndRetry)
{
    devsim::DeviceServer &server = *Env::get().server;
    std::atomic<int> refreshed{0};
    DownloadNode::setDeviceRefresher([&](const QString &sn, int) {
        ++refreshed;
        auto n = channelNode(sn == QStringLiteral("DLCAM1") ? "c1" : "c2");
        return n;  // a URL valid 600 s
    });
    {
        Watch *watch = nullptr;
        // A URL valid 60 s that the device takes for stale (13) until refreshed; the
        // refreshed ones, valid 600 s, and those of later cases are not.
        auto task = make("c1", at(13, 0, 0), at(13, 0, 3), watch, 60);
        server.makeUrlsStale("DLCAM1", static_cast<int64_t>(std::time(nullptr)) + 60);
        task->start();
        EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 30000), DownloadFinished);
        EXPECT_GE(refreshed.load(), 1);
    }
    {
        Watch *watch = nullptr;
        auto task = make("c1", at(13, 1, 0), at(13, 1, 3), watch);
        server.setOffline("DLCAM1", true);
        task->start();
        EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 30000), DownloadFailed);
        server.setOffline("DLCAM1", false);
        // Retry: a new start of the failed task.
        task->start();
        EXPECT_EQ(watch->waitStatus({DownloadFinished}, 30000), DownloadFinished);
        const Mp4Info mp4 = readMp4(task->outputFilePath().toStdString());
        EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), ms(at(13, 1, 0)));
    }
    {
        Watch *watch = nullptr;
        auto task = make("c1", at(13, 2, 0), at(13, 2, 3), watch);
        server.setRefuseLogin("DLCAM1", true);
        task->start();
        EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 30000), DownloadFailed);
        server.setRefuseLogin("DLCAM1", false);
        // Asked once, after the task failed.
        std::unique_lock<std::mutex> lock(watch->mutex);
        EXPECT_TRUE(watch->changed.wait_for(lock, halvextest::scaled(std::chrono::seconds(5)), [&] { return watch->auth > 0; }));
        EXPECT_EQ(watch->auth, 1);
    }
}

namespace {

// The task's log lines, kept while a case runs, with a bounded wait for one of them. The
// sink joins the default logger once and never leaves it: device and timer threads log
// at any time.
class TaskLog : public spdlog::sinks::base_sink<std::mutex> {
public:
    static TaskLog &instance()
    {
        static std::shared_ptr<TaskLog> sink = [] {
            auto s = std::make_shared<TaskLog>();
            s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
            spdlog::default_logger()->sinks().push_back(s);
            return s;
        }();
        return *sink;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool has(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return has_l(text);
    }
    // Waits until a line holds text (ms scaled, tests/WaitScale.h).
    bool waitFor(const std::string &text, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, halvextest::scaled(std::chrono::milliseconds(ms)), [&] { return has_l(text); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        lines_.emplace_back(text.data(), text.size());
        logged_.notify_all();
    }
    void flush_() override {}

private:
    bool has_l(const std::string &text) const
    {
        for (const std::string &l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines_;  // guarded by mutex_
    std::condition_variable logged_;
};

enum class AwayEnd {
    BackInTime,      // back within the watchdog: the task goes on by itself
    PastTheWatchdog, // away until the watchdog fails the task; a retry completes it
    BackRefusing,    // back, refusing the login: the task fails at once; a retry completes it
};

}  // namespace

// A device away mid-download (the link reports it once and keeps retrying): back within
// the receive watchdog, the task goes on from where it was without failing, in either
// mode; away longer, the watchdog fails it with "timeout"; back but refusing the login,
// it fails at once as a refused login does (the credentials are asked for once). A retry of a failed task completes it. Every picture of the span is
// in the MP4 once, in order.
TEST_F(DownloadNodeTest, DeviceAwayMidDownload)
{
    devsim::DeviceServer &server = *Env::get().server;
    TaskLog &log = TaskLog::instance();
    struct Case {
        const char *name;
        bool streamMode;
        int slowBytesPerSec;
        AwayEnd end;
        int watchdogSec;  // scaled by system()
    };
    // The links are slow enough that the task, at 10 %, has seconds left to download
    // when the device goes away (and fast enough for the record list). Both modes fetch
    // the same two files.
    const Case cases[] = {
        {"back in time, file mode", false, 150000, AwayEnd::BackInTime, 30},
        {"back in time, stream mode", true, 100000, AwayEnd::BackInTime, 30},
        // Long enough for the login, the query and the first bytes on a loaded machine.
        {"away past the watchdog", false, 150000, AwayEnd::PastTheWatchdog, 5},
        {"back refusing the login", false, 150000, AwayEnd::BackRefusing, 60},
    };
    // How long a device that is back in time stays away after the link reported it: a
    // few of the link's retries, far within the watchdog.
    const int awayMs = 3000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Env::get().system("", c.watchdogSec);
        server.setSlowLink("DLCAM1", c.slowBytesPerSec);
        Watch *watch = nullptr;
        const QDateTime from = at(14, 0, 2);
        const QDateTime to = at(14, 0, 13);
        auto task = make("c1", from, to, watch);
        if (c.streamMode)
            task->forceStreamMode();
        const std::string id = task->taskId().toStdString();
        auto failedWith = [&](const char *why) { return log.has("Download task: " + id + " failed: " + why); };
        auto hasFailed = [&] {
            std::lock_guard<std::mutex> lock(watch->mutex);
            return std::find(watch->statuses.begin(), watch->statuses.end(), DownloadFailed) != watch->statuses.end();
        };
        log.clear();
        task->start();
        ASSERT_TRUE(watch->waitProgressAtLeast(10, 20000));
        server.setOffline("DLCAM1", true);
        ASSERT_TRUE(log.waitFor("Download task: " + id + " connection got a error: 101", 20000));
        switch (c.end) {
        case AwayEnd::BackInTime: {
            std::unique_lock<std::mutex> lock(watch->mutex);
            EXPECT_FALSE(watch->changed.wait_for(lock, std::chrono::milliseconds(awayMs),
                                                 [&] { return watch->statuses.back() == DownloadFailed; }));
            lock.unlock();
            server.setOffline("DLCAM1", false);
            server.setSlowLink("DLCAM1", 0);
            EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 60000), DownloadFinished);
            EXPECT_TRUE(log.has("Download task: " + id + " reconnected"));
            // Never failed, so never started again.
            EXPECT_FALSE(hasFailed());
            break;
        }
        case AwayEnd::PastTheWatchdog:
            // Two periods of the watchdog at most, and a margin.
            EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 3 * c.watchdogSec * 1000 + 10000),
                      DownloadFailed);
            EXPECT_TRUE(failedWith("timeout"));
            EXPECT_FALSE(failedWith("connection"));
            server.setOffline("DLCAM1", false);
            break;
        case AwayEnd::BackRefusing:
            server.setRefuseLogin("DLCAM1", true);
            server.setOffline("DLCAM1", false);
            // Far within the watchdog (both bounds scale alike).
            EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, c.watchdogSec * 1000 / 4), DownloadFailed);
            // Told as any refused login: the log names the refusal and the credentials
            // are asked for once.
            EXPECT_TRUE(log.has("Download task: " + id + " login error: 16, the device refused the login"));
            EXPECT_TRUE(failedWith("login"));
            EXPECT_FALSE(failedWith("connection"));
            {
                // Asked right after the status turned failed.
                std::unique_lock<std::mutex> lock(watch->mutex);
                EXPECT_TRUE(watch->changed.wait_for(lock, halvextest::scaled(std::chrono::seconds(5)),
                                                    [&] { return watch->auth > 0; }));
                EXPECT_EQ(watch->auth, 1) << "the device credentials asked for";
            }
            server.setRefuseLogin("DLCAM1", false);
            break;
        }
        server.setSlowLink("DLCAM1", 0);
        if (c.end != AwayEnd::BackInTime) {
            ASSERT_EQ(watch->waitStatus({DownloadFailed}, 1000), DownloadFailed);
            // The retry under the usual watchdog: it is not what the case is about.
            Env::get().system("");
            task->start();  // retry: a new start of the failed task
            ASSERT_EQ(watch->waitStatus({DownloadFinished}, 60000), DownloadFinished);
        }
        const Mp4Info mp4 = readMp4(task->outputFilePath().toStdString());
        EXPECT_TRUE(mp4.firstIsKey);
        EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), ms(from));
        EXPECT_NEAR(static_cast<double>(mp4.lastMark), static_cast<double>(ms(to) + 1000), 20.0);
        // 25 pictures a second from the first mark to the last: none missing, none twice.
        EXPECT_EQ(mp4.videoPackets, static_cast<int>((mp4.lastMark - mp4.firstMark) / 40 + 1));
    }
}

// A conversion that fails (the MP4 cannot be created: a folder is in its way) fails the
// task and leaves no partial file; the retry converts the received pieces again, without
// downloading them again, and finishes.
TEST_F(DownloadNodeTest, FailedConversionCanBeRetried)
{
    Watch *watch = nullptr;
    auto task = make("c1", at(16, 0, 0), at(16, 0, 3), watch);
    const QString out = task->outputFilePath();
    ASSERT_TRUE(QDir().mkpath(out));
    task->start();
    ASSERT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 30000), DownloadFailed);
    const int loginsBefore = Env::get().server->loginCount("DLCAM1");
    ASSERT_TRUE(QDir().rmdir(out));
    task->start();
    ASSERT_EQ(watch->waitStatus({DownloadFinished}, 30000), DownloadFinished);
    EXPECT_EQ(Env::get().server->loginCount("DLCAM1"), loginsBefore);  // not downloaded again
    const Mp4Info mp4 = readMp4(out.toStdString());
    EXPECT_TRUE(mp4.firstIsKey);
    EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), ms(at(16, 0, 0)));
}

// What a download writes is owner-only, also below a video folder outside the data
// folder and under a permissive umask: the MP4 and the pieces 0600, the MP4's folders and
// the work folder 0700; no partial file is left beside the MP4.
TEST_F(DownloadNodeTest, WrittenFilesAreOwnerOnly)
{
    QTemporaryDir videos;
    ASSERT_TRUE(videos.isValid());
    const QString before = Setting::instance().localVideo();
    Setting::instance().setLocalVideo(videos.path() + QLatin1Char('/'));
    const mode_t oldMask = ::umask(022);
    Watch *watch = nullptr;
    auto task = make("c1", at(18, 0, 3), at(18, 0, 13), watch);
    task->start();
    const int end = watch->waitStatus({DownloadFinished, DownloadFailed}, 60000);
    ::umask(oldMask);
    Setting::instance().setLocalVideo(before);
    ASSERT_EQ(end, DownloadFinished);
    ASSERT_EQ(task->mode(), DownloadFileMode);
    const QString mp4 = task->outputFilePath();
    const QString deviceFolder = QFileInfo(mp4).path();
    const QString dayFolder = QFileInfo(deviceFolder).path();
    ASSERT_EQ(QDir(dayFolder + QStringLiteral("/..")).canonicalPath(), QDir(videos.path()).canonicalPath());
    ASSERT_FALSE(task->pieces().isEmpty());
    struct Expect {
        const char *what;
        QString path;
        mode_t mode;
    } expects[] = {
        {"mp4", mp4, 0600},
        {"mp4 device folder", deviceFolder, 0700},
        {"mp4 day folder", dayFolder, 0700},
        {"first piece", task->pieces().first(), 0600},
        {"last piece", task->pieces().last(), 0600},
        {"work folder", QFileInfo(task->pieces().first()).path(), 0700},
    };
    for (const Expect &e : expects) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(e.path).constData(), &st), 0) << e.what;
        EXPECT_EQ(st.st_mode & 0777, e.mode) << e.what << " " << e.path.toStdString();
    }
    EXPECT_EQ(QDir(deviceFolder).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(mp4).fileName()});
}
