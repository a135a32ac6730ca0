// A download task against the in-process device simulator: spans in both modes become
// one playable MP4 of the span (checked by the pictures' time marks), and the faults of
// the control port end as they should.
#include "tests/download/DownloadTestSupport.h"

#include "halvex/core/System.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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
                                       Watch *&watch)
    {
        auto task = std::make_shared<DownloadNode>();
        task->init(channelNode(which), TimeRange{from, to});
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
// 0, the pictures from the span's start for the span's duration (within a frame).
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
        const int64_t expectedLast = c.recordedUntilMs ? c.recordedUntilMs - frameMs : ms(c.from) + durationMs - frameMs;
        EXPECT_NEAR(static_cast<double>(mp4.lastMark), static_cast<double>(expectedLast), static_cast<double>(frameMs));
        EXPECT_NEAR(static_cast<double>(mp4.lastPtsMs), static_cast<double>(expectedLast - ms(c.from)),
                    static_cast<double>(frameMs));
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
