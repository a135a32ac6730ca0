// Record query and playback of a window session: the device's record answer read with
// bounded strings, the file lookup, one query in flight per node, refused queries, the
// synchronised start, the 15 s steps counted from the shown picture, the move to the next
// file; then recorded pictures from the device simulator (time marks at the start time,
// after the steps, at each speed, across a file end), the switch from live video and a
// camera recorded by an NVR.
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/SdkCodeKinds.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "include/SdkErrorCode.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/LogCapture.h"
#include "tests/TimingClaims.h"
#include "tests/video/FakeMedia.h"
#include "tests/video/RecordTestData.h"
#include "tests/video/SimNodeFixture.h"
#include "tests/video/VideoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

using recordtest::at;
using recordtest::recordFile;

TEST(RecordParsing, BoundedStringsAndCounts)
{
    std::vector<RecordFile> files;
    files.push_back(recordFile("2024-03-01 10:00:00", "2024-03-01 10:30:00", "1_a.hmv"));
    // an end time filling its 25 bytes without a terminator: unreadable, left out
    files.push_back(recordFile("2024-03-01 11:00:00", std::string(25, '9'), "1_b.hmv"));
    // a file name filling its 260 bytes without a terminator: read up to 260 bytes
    files.push_back(recordFile("2024-03-01 12:00:00", "2024-03-01 12:10:00", std::string(260, 'n')));
    files.push_back(recordFile("garbage", "2024-03-01 12:10:00", "1_c.hmv"));

    const QVector<RecordEntry> all = VideoNode::readRecordFiles(files.data(), static_cast<int>(files.size()));
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].start, at("2024-03-01 10:00:00"));
    EXPECT_EQ(all[0].end, at("2024-03-01 10:30:00"));
    EXPECT_EQ(all[0].fileName, "1_a.hmv");
    EXPECT_EQ(all[1].fileName, QString(260, 'n'));

    EXPECT_TRUE(VideoNode::readRecordFiles(files.data(), -3).isEmpty());
    EXPECT_TRUE(VideoNode::readRecordFiles(files.data(), 0).isEmpty());
    EXPECT_TRUE(VideoNode::readRecordFiles(nullptr, 5).isEmpty());
}

TEST(RecordLookup, FindAndNextAsTables)
{
    const QVector<RecordEntry> records = {
        {at("2024-03-01 10:00:00"), at("2024-03-01 10:30:00"), "a"},
        {at("2024-03-01 10:30:00"), at("2024-03-01 11:00:00"), "b"},
        {at("2024-03-01 12:00:00"), at("2024-03-01 12:05:00"), "c"},
    };
    struct Find {
        const char *time;
        const char *file;  // nullptr: none covers it
    };
    const std::vector<Find> finds = {
        {"2024-03-01 10:00:00", "a"},  // start inclusive
        {"2024-03-01 10:30:00", "a"},  // shared end and start: the first one
        {"2024-03-01 10:30:01", "b"},
        {"2024-03-01 12:05:00", "c"},  // end inclusive
        {"2024-03-01 11:30:00", nullptr},
        {"2024-03-01 09:59:59", nullptr},
        {"2024-03-01 12:05:01", nullptr},
    };
    for (const Find &f : finds) {
        RecordEntry out;
        const bool found = VideoNode::findRecordIn(records, at(f.time), out);
        EXPECT_EQ(found, f.file != nullptr) << f.time;
        if (found && f.file) {
            EXPECT_EQ(out.fileName, f.file) << f.time;
        }
    }

    struct Next {
        RecordEntry current;
        const char *file;
    };
    const std::vector<Next> nexts = {
        {records[0], "b"},
        {records[1], "c"},
        {records[2], nullptr},  // the last file
        {{at("2024-03-01 10:00:00"), at("2024-03-01 10:29:00"), "x"}, nullptr},  // not in the list
    };
    for (const Next &n : nexts) {
        RecordEntry out;
        const bool found = VideoNode::findNextRecordIn(records, n.current, out);
        EXPECT_EQ(found, n.file != nullptr) << n.current.fileName.toStdString();
        if (found && n.file) {
            EXPECT_EQ(out.fileName, n.file);
        }
    }
    RecordEntry out;
    EXPECT_FALSE(VideoNode::findNextRecordIn({}, records[0], out));
}

// Nodes against the scripted library; the test answers record queries itself.
class PlaybackFakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        fake.reset();
        fake.answerFourVideoChannels();
        StrevoManager::instance().setApi(FakeMedia::api());
        VideoNode::setSyncWaitMs(10000);
    }
    void TearDown() override
    {
        EXPECT_TRUE(closeVideoNodes(nodes));
        VideoNode::setSyncWaitMs(10000);
        StrevoManager::instance().setApi(MediaApi::real());
    }

    std::shared_ptr<VideoNode> makeNode(const std::string &sn)
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode(sn, 1, "zq://x/" + sn));
        sink.bind(node);
        node->setErrorCallback([this](QWidget *, VideoType, VideoChildType part, int code) {
            events.add("error " + std::to_string(part) + ":" + std::to_string(code));
        });
        node->setRecordCallback([this](QWidget *, const QDate &day, const QVector<TimeRange> &ranges, int code) {
            events.add("record " + day.toString("yyyy-MM-dd").toStdString() + " n=" +
                       std::to_string(ranges.size()) + " code=" + std::to_string(code));
        });
        node->setSkipCallback([this](QWidget *, int code) { events.add("skip " + std::to_string(code)); });
        nodes.push_back(node);
        return node;
    }
    size_t queryCount()
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.queries.size();
    }
    QuorralRecordQuery query(size_t i)
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.queries.at(i);
    }
    size_t playbackCount()
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.playbacks.size();
    }
    PlaybackParams lastPlayback()
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.playbacks.back();
    }
    // Answers the node's query on the device SDK's side.
    static void answer(const std::shared_ptr<VideoNode> &node, const std::vector<RecordFile> &files, int code = 0)
    {
        StrevoManager::onRecord(code, node->loginHandle(), node->channel(), files.data(),
                                static_cast<int>(files.size()), nullptr);
    }
    bool hasEvent(const std::string &e)
    {
        for (const std::string &x : events.all())
            if (x == e)
                return true;
        return false;
    }
    // The day used below: files [10:00, 10:30], [10:30, 11:00], [12:00, 12:05].
    static std::vector<RecordFile> day()
    {
        return {recordFile("2024-03-01 10:00:00", "2024-03-01 10:30:00", "1_a.hmv"),
                recordFile("2024-03-01 10:30:00", "2024-03-01 11:00:00", "1_b.hmv"),
                recordFile("2024-03-01 12:00:00", "2024-03-01 12:05:00", "1_c.hmv")};
    }
    // changeBackTime to t and the day's answer: the node plays from t.
    void startPlayback(const std::shared_ptr<VideoNode> &node, const char *t)
    {
        const size_t queries = queryCount();
        const size_t opens = playbackCount();
        node->changeBackTime(at(t));
        ASSERT_TRUE(waitUntil([&] { return queryCount() > queries; }));
        answer(node, day());
        ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
        ASSERT_TRUE(waitOpen(node));
    }
    // The node holds the handle of the last open (stored after the library's open returns).
    bool waitOpen(const std::shared_ptr<VideoNode> &node)
    {
        unsigned expected = 0;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            expected = fake.nextHandle;
        }
        return waitUntil([&] { return node->playHandle() == expected; });
    }

    FakeMedia &fake = FakeMedia::get();
    RecordingSink sink;
    EventLog events;
    std::vector<std::shared_ptr<VideoNode>> nodes;
};

TEST_F(PlaybackFakeTest, QueryWindowIsTwentyFiveHours)
{
    auto node = makeNode("SN-WINDOW");
    node->playReal(true);  // a live open queries today's records
    ASSERT_TRUE(waitUntil([&] { return queryCount() == 1; }));
    answer(node, {});
    node->queryRecord(QDate(2024, 3, 1), 0);
    ASSERT_TRUE(waitUntil([&] { return queryCount() == 2; }));
    const QuorralRecordQuery q = query(1);
    EXPECT_STREQ(q.start, "2024-03-01 00:00:00");
    EXPECT_STREQ(q.end, "2024-03-02 01:00:00");
    EXPECT_EQ(q.channel, 1);
}

TEST_F(PlaybackFakeTest, OneQueryInFlightAndEachReplyKeepsItsDay)
{
    auto node = makeNode("SN-INFLIGHT");
    std::atomic<bool> opened{false};
    node->playReal(true, [&] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return queryCount() == 1; }));  // today's, after the open
    node->queryRecord(QDate(2024, 3, 1), 0);
    node->queryRecord(QDate(2024, 3, 2), 0);
    // nothing more is sent while the first query waits for its reply
    ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
    EXPECT_EQ(queryCount(), 1u);
    answer(node, {});
    ASSERT_TRUE(waitUntil([&] { return queryCount() == 2; }));
    EXPECT_STREQ(query(1).start, "2024-03-01 00:00:00");
    answer(node, day());
    ASSERT_TRUE(waitUntil([&] { return queryCount() == 3; }));
    EXPECT_STREQ(query(2).start, "2024-03-02 00:00:00");
    answer(node, {}, 503);
    ASSERT_TRUE(waitUntil([&] { return hasEvent("record 2024-03-02 n=0 code=503"); }));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    std::vector<std::string> records;
    for (const std::string &e : events.all())
        if (e.rfind("record", 0) == 0 || e.rfind("error 6", 0) == 0)
            records.push_back(e);
    EXPECT_EQ(records, (std::vector<std::string>{"record " + today.toStdString() + " n=0 code=0", "error 6:305",
                                                 "record 2024-03-01 n=3 code=0", "record 2024-03-02 n=0 code=503",
                                                 "error 6:305"}));
    // the node keeps the last answer: empty
    EXPECT_TRUE(node->isRecordEmpty());
}

TEST_F(PlaybackFakeTest, RefusedQueryIsReportedAndEndsAPendingSwitch)
{
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.queryRecordCode = 5;
    }
    auto node = makeNode("SN-REFUSED");
    node->changeBackTime(at("2024-03-01 10:10:00"));
    ASSERT_TRUE(waitUntil([&] { return hasEvent("error 0:306"); }));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"record 2024-03-01 n=0 code=5", "error 6:305", "error 0:306"}));
    // the queue is free again: the next query is sent
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.queryRecordCode = 0;
    }
    const size_t before = queryCount();
    node->queryRecord(QDate(2024, 3, 2), 0);
    ASSERT_TRUE(waitUntil([&] { return queryCount() == before + 1; }));
    EXPECT_EQ(playbackCount(), 0u);
}

TEST_F(PlaybackFakeTest, WithoutThePlaybackRightNothingIsQueried)
{
    PermissionManager::instance()->parse("OLD", "real_time_video");
    auto node = makeNode("SN-NORIGHT");
    std::atomic<bool> done{false};
    node->changeBackTime(at("2024-03-01 10:10:00"), [&] { done = true; });
    node->queryRecord(QDate(2024, 3, 1), 0);
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    std::atomic<bool> closed{false};
    node->closeStream([&] { closed = true; });
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    EXPECT_EQ(queryCount(), 0u);
    EXPECT_EQ(playbackCount(), 0u);
    EXPECT_TRUE(events.all().empty());
}

TEST_F(PlaybackFakeTest, PlaybackOpensTheCoveringFileAtItsOffset)
{
    struct Case {
        const char *time;
        const char *file;  // nullptr: 306
        int offset;
        const char *start;
    };
    const std::vector<Case> cases = {
        {"2024-03-01 10:10:00", "1_a.hmv", 600, "2024-03-01 10:10:00"},
        {"2024-03-01 10:30:00", "1_a.hmv", 1800, "2024-03-01 10:30:00"},  // a file's end: that file
        {"2024-03-01 12:00:30", "1_c.hmv", 30, "2024-03-01 12:00:30"},
        {"2024-03-01 11:30:00", nullptr, 0, ""},
    };
    auto node = makeNode("SN-OFFSET");
    for (const Case &c : cases) {
        const size_t opens = playbackCount();
        const size_t queries = queryCount();
        node->changeBackTime(at(c.time));
        ASSERT_TRUE(waitUntil([&] { return queryCount() > queries; })) << c.time;
        answer(node, day());
        if (!c.file) {
            ASSERT_TRUE(waitUntil([&] { return hasEvent("error 0:306"); })) << c.time;
            EXPECT_EQ(playbackCount(), opens);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; })) << c.time;
        const PlaybackParams p = lastPlayback();
        EXPECT_STREQ(p.fileName, c.file) << c.time;
        EXPECT_EQ(p.offsetSec, c.offset) << c.time;
        EXPECT_STREQ(p.startTime, c.start) << c.time;
        EXPECT_EQ(node->getPlayTime(), at(c.time));
    }
}

TEST_F(PlaybackFakeTest, StepsCountFromTheShownPictureAndAcrossTheNextFile)
{
    auto node = makeNode("SN-STEPS");
    startPlayback(node, "2024-03-01 10:20:00");
    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    // 7 s played: forward lands 22 s after the start time
    cbs.progress(node->playHandle(), 7000, nullptr);
    EXPECT_EQ(node->position(), 7000);
    size_t opens = playbackCount();
    node->forward15Sec();
    ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
    ASSERT_TRUE(waitOpen(node));
    EXPECT_EQ(node->getPlayTime(), at("2024-03-01 10:20:22"));
    EXPECT_EQ(lastPlayback().offsetSec, 20 * 60 + 22);
    EXPECT_EQ(node->position(), 0);  // reset at the open
    // back 15 s after 3 s played: 10:20:10
    cbs.progress(node->playHandle(), 3000, nullptr);
    opens = playbackCount();
    node->backward15Sec();
    ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
    ASSERT_TRUE(waitOpen(node));
    EXPECT_EQ(node->getPlayTime(), at("2024-03-01 10:20:10"));

    // the file ends: skip 0, the next file from its start; the position continues
    opens = playbackCount();
    cbs.frame(node->playHandle(), nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
    ASSERT_TRUE(waitOpen(node));
    EXPECT_TRUE(hasEvent("skip 0"));
    EXPECT_STREQ(lastPlayback().fileName, "1_b.hmv");
    EXPECT_EQ(lastPlayback().offsetSec, 0);
    EXPECT_EQ(node->getPlayTime(), at("2024-03-01 10:20:10"));  // unchanged by the move
    cbs.progress(node->playHandle(), 4000, nullptr);
    EXPECT_EQ(node->position(), (9 * 60 + 50) * 1000 + 4000);
    opens = playbackCount();
    node->forward15Sec();
    ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
    ASSERT_TRUE(waitOpen(node));
    EXPECT_EQ(node->getPlayTime(), at("2024-03-01 10:30:19"));
    EXPECT_STREQ(lastPlayback().fileName, "1_b.hmv");

    // the day's last file ends: skip 0, then 16, and the stream stays closed
    node->changeBackTime(at("2024-03-01 12:04:00"));
    ASSERT_TRUE(waitUntil([&] { return queryCount() >= 2; }));
    opens = playbackCount();
    answer(node, day());
    ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
    ASSERT_TRUE(waitOpen(node));
    cbs.frame(node->playHandle(), nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return hasEvent("skip 16"); }));
    EXPECT_FALSE(node->hasVideo());
}

TEST_F(PlaybackFakeTest, SpeedCyclesOnPlaybackOnly)
{
    auto live = makeNode("SN-LIVESPEED");
    std::atomic<int> calls{0};
    live->speed([&](float) { ++calls; });
    auto node = makeNode("SN-SPEED");
    startPlayback(node, "2024-03-01 10:20:00");
    std::vector<float> seen;
    std::mutex m;
    for (int i = 0; i < 5; ++i)
        node->speed([&](float s) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(s);
        });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size() == 5;
    }));
    EXPECT_EQ(seen, (std::vector<float>{2, 4, 8, 1, 2}));
    EXPECT_EQ(calls.load(), 0);
    // a close of the playback stream returns to 1
    std::atomic<bool> closed{false};
    node->closeStream([&] { closed = true; });
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    EXPECT_EQ(node->currentSpeed(), 1.0f);
}

// A playback the node reopens by itself goes on as the window shows it: after the device
// refused its play URL (the link's reconnect with an expired one) the renewal reopens it
// at the picture shown last, at its speed, paused if it was; at a file's end the next
// file plays at the same speed.
TEST_F(PlaybackFakeTest, PlaybackReopenedByTheNodeKeepsItsPlayState)
{
    VideoNode::setPlayUrlRefresher([](const QString &sn, int ch, const auto &fn) {
        fn(cameraNode(sn.toStdString(), ch, "zq://x/" + sn.toStdString() + "?fresh=1"));
    });
    enum class Reopen { Renewal, NextFile };
    struct Case {
        const char *name;
        Reopen reopen;
        int speedSteps;  // 2x each
        bool paused;
        const char *start;  // of the reopened stream
        const char *file;
    };
    const std::vector<Case> cases = {
        {"renewal, 2x playing", Reopen::Renewal, 1, false, "2024-03-01 10:10:20", "1_a.hmv"},
        {"renewal, 4x paused", Reopen::Renewal, 2, true, "2024-03-01 10:10:20", "1_a.hmv"},
        {"renewal, 1x paused", Reopen::Renewal, 0, true, "2024-03-01 10:10:20", "1_a.hmv"},
        {"next file, 2x", Reopen::NextFile, 1, false, "2024-03-01 10:30:00", "1_b.hmv"},
    };
    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto node = makeNode("SN-REOPEN-STATE-" + std::to_string(n++));
        startPlayback(node, "2024-03-01 10:10:00");
        const unsigned first = node->playHandle();
        size_t pauses = 0;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            pauses = fake.pauses.size();
        }
        std::atomic<int> steps{0};
        for (int i = 0; i < c.speedSteps; ++i)
            node->speed([&steps](float) { ++steps; });
        if (c.paused)
            node->pause(true);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(fake.mutex);
            return steps.load() == c.speedSteps && fake.pauses.size() == pauses + (c.paused ? 1u : 0u);
        }));
        const float speed = node->currentSpeed();
        EXPECT_EQ(speed, float(1 << c.speedSteps));
        // The picture shown last: 20 s into the playback.
        cbs.progress(first, 20000, nullptr);
        ASSERT_EQ(node->position(), 20000);
        const size_t opens = playbackCount();
        if (c.reopen == Reopen::Renewal)
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, node->loginHandle(), nullptr);
        else
            cbs.frame(first, nullptr, nullptr);  // the file's end
        ASSERT_TRUE(waitUntil([&] { return playbackCount() > opens; }));
        ASSERT_TRUE(waitOpen(node));
        const PlaybackParams reopened = lastPlayback();
        EXPECT_STREQ(reopened.startTime, c.start);
        EXPECT_STREQ(reopened.fileName, c.file);
        EXPECT_EQ(reopened.speed, 1 << c.speedSteps) << "the device's pace";
        EXPECT_EQ(node->currentSpeed(), speed) << "the speed the window shows";
        std::lock_guard<std::mutex> lock(fake.mutex);
        const bool pausedAgain = fake.pauses.size() > pauses && fake.pauses.back() == std::make_pair(node->playHandle(), true);
        EXPECT_EQ(pausedAgain, c.paused);
    }
    VideoNode::setPlayUrlRefresher(nullptr);
}

TEST_F(PlaybackFakeTest, SynchronisedStartWaitsForItsOwnQueryWithoutAThread)
{
    auto node = makeNode("SN-SYNC");
    node->setSync(true);
    std::atomic<bool> done{false};
    node->playBack(at("2024-03-01 10:05:00"), [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return queryCount() == 1; }));
    EXPECT_EQ(query(0).timeoutMs, 10000);
    answer(node, day());
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(lastPlayback().offsetSec, 300);
    EXPECT_EQ(node->getDeviceNode()->videoStatus(), DeviceNode::Opened);

    // No answer within the wait: 305 for the video, no completion. A late answer then
    // starts nothing.
    VideoNode::setSyncWaitMs(200);
    auto late = makeNode("SN-SYNC-LATE");
    late->setSync(true);
    std::atomic<bool> lateDone{false};
    late->playBack(at("2024-03-02 10:05:00"), [&] { lateDone = true; });
    ASSERT_TRUE(waitUntil([&] { return hasEvent("error 0:305"); }));
    const size_t opens = playbackCount();
    answer(late, {recordFile("2024-03-02 10:00:00", "2024-03-02 10:30:00", "1_x.hmv")});
    ASSERT_TRUE(waitUntil([&] { return hasEvent("record 2024-03-02 n=1 code=0"); }));
    EXPECT_FALSE(lateDone.load());
    EXPECT_EQ(playbackCount(), opens);
}

// --- Against the device simulator ------------------------------------------------------------

class PlaybackSimTest : public SimNodeFixture
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        startSim();
    }
    std::shared_ptr<VideoNode> makeNode(const std::string &sn, RecordingSink &sink)
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode(sn, 1, url(sn)));
        openWithinScaledTime(*node);
        sink.bind(node);
        node->setRecordCallback([this](QWidget *, const QDate &, const QVector<TimeRange> &r, int code) {
            records.add(std::to_string(r.size()) + "/" + std::to_string(code));
        });
        node->setSkipCallback([this](QWidget *, int code) { skips.add(std::to_string(code)); });
        node->setErrorCallback([this](QWidget *, VideoType, VideoChildType part, int code) {
            errors.add(std::to_string(part) + ":" + std::to_string(code));
        });
        nodes.push_back(node);
        return node;
    }
    // The device's answer to an opening is awaited 5 s by default, a deadline these tests do
    // not test: under a sanitizer on a loaded machine the in-process simulator may answer
    // later (a step's new playback then failed with a time-out), so it grows with the scale.
    static void openWithinScaledTime(VideoNode &node) { node.setOpenTimeout(halvextest::scaledMs(5000)); }
    static int64_t ms(const QDateTime &t) { return t.toMSecsSinceEpoch(); }
    // Waits for a picture shown after the since-th one (RecordingSink::markCount) whose
    // mark lies in [from, to] (ms since 1970). Every picture's mark is kept, so the window
    // is about the content shown, not about how soon the wait looks.
    static bool markIn(RecordingSink &sink, size_t since, int64_t from, int64_t to)
    {
        return waitUntil([&] {
            for (const uint64_t m : sink.markHistory(since))
                if (static_cast<int64_t>(m) >= from && static_cast<int64_t>(m) <= to)
                    return true;
            return false;
        });
    }
    // Waits for the pictures shown after the since-th one to take a step of stepMs
    // (forward positive) from the position read before it was asked for. Where timing is
    // checked: a mark in [from, to], whose far end holds only when the step is taken within
    // a second or two. Under the checkers the step may take longer (the position moves on
    // meanwhile, and the pictures shown lag the position by the decoder's queue): two
    // pictures shown one after the other that jump the step's way (forward more than 5 s,
    // backward at all; the new stream starts at the key picture before the target), then
    // a picture in [from, to + 10 s]; playing on never makes such a jump.
    static bool stepShown(RecordingSink &sink, size_t since, int64_t from, int64_t to, int64_t stepMs)
    {
        if (halvextest::kTimingChecked) {
            return markIn(sink, since, from, to);
        }
        return waitUntil([&] {
            const std::vector<uint64_t> marks = sink.markHistory(since == 0 ? 0 : since - 1);
            bool jumped = false;
            for (size_t i = 1; i < marks.size(); ++i) {
                const int64_t mark = static_cast<int64_t>(marks[i]);
                const int64_t jump = mark - static_cast<int64_t>(marks[i - 1]);
                jumped = jumped || (stepMs > 0 ? jump > 5000 : jump < -1000);
                if (jumped && mark >= from && mark <= to + 10000)
                    return true;
            }
            return false;
        });
    }

    // For a failed step: the marks shown from the one before the step on, in ms from the
    // position the step was taken from (the first 12 and the last).
    static std::string marksAfter(RecordingSink &sink, size_t since, int64_t shown)
    {
        const std::vector<uint64_t> marks = sink.markHistory(since == 0 ? 0 : since - 1);
        std::string text = " marks from the position:";
        for (size_t i = 0; i < marks.size(); ++i) {
            if (i < 12 || i + 1 == marks.size())
                text += " " + std::to_string(static_cast<int64_t>(marks[i]) - shown);
        }
        return text + " (" + std::to_string(marks.size()) + " pictures)";
    }

    EventLog records, skips, errors;
};

QDateTime yesterdayAt(int h, int m, int s)
{
    return QDateTime(QDate::currentDate().addDays(-1), QTime(h, m, s));
}

TEST_F(PlaybackSimTest, MarksFollowStartStepsAndSpeeds)
{
    // HVX1101 records the whole day in 30-minute files
    RecordingSink sink;
    auto node = makeNode("HVX1101", sink);
    node->playReal(true);
    ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() > 0; }));
    const QDateTime start = yesterdayAt(10, 10, 0);
    size_t since = sink.markCount();
    node->changeBackTime(start);
    ASSERT_TRUE(markIn(sink, since, ms(start), ms(start) + 3000));
    EXPECT_EQ(node->videoType(), VideoTypePlayback);
    EXPECT_TRUE(waitUntil([&] {
        const auto all = records.all();
        return all.size() >= 2 && all.back() != "0/0" && all.back().find("/0") != std::string::npos;
    }));

    // Forward: 15 s after the picture shown when the step was asked for, within one
    // progress period (a second) plus the picture spacing.
    for (int step = 0; step < 2; ++step) {
        ASSERT_TRUE(waitUntil([&] { return node->position() > 0; }));
        const int64_t shown = ms(node->getPlayTime()) + node->position();
        since = sink.markCount();
        node->forward15Sec();
        ASSERT_TRUE(stepShown(sink, since, shown + 15000 - 500, shown + 15000 + 2500, 15000))
            << step << marksAfter(sink, since, shown);
    }
    ASSERT_TRUE(waitUntil([&] { return node->position() > 0; }));
    const int64_t shown = ms(node->getPlayTime()) + node->position();
    since = sink.markCount();
    node->backward15Sec();
    ASSERT_TRUE(stepShown(sink, since, shown - 15000 - 500, shown - 15000 + 2500, -15000))
        << marksAfter(sink, since, shown);

    // Speeds 2, 4, 8, 1: pictures keep coming and their marks advance.
    std::vector<float> speeds;
    std::mutex m;
    for (int i = 0; i < 4; ++i) {
        node->speed([&](float s) {
            std::lock_guard<std::mutex> lock(m);
            speeds.push_back(s);
        });
        const int64_t before = static_cast<int64_t>(sink.mark());
        since = sink.markCount();
        ASSERT_TRUE(markIn(sink, since, before + 1, before + 120000)) << i;
    }
    {
        // The marks advance without waiting for the speed steps' answers: wait for them.
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return speeds.size() >= 4;
        }));
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(speeds, (std::vector<float>{2, 4, 8, 1}));
    }
    node->pause(true);
    node->pause(false);
    const int64_t before = static_cast<int64_t>(sink.mark());
    since = sink.markCount();
    ASSERT_TRUE(markIn(sink, since, before + 1, before + 60000));
}

TEST_F(PlaybackSimTest, FileEndMovesOnAndTheDaysEndStops)
{
    // HVX2001: 5-minute files from 05:30 to 19:30
    RecordingSink sink;
    auto node = makeNode("HVX2001", sink);
    const QDateTime start = yesterdayAt(5, 34, 58);
    std::atomic<bool> started{false};
    const size_t since = sink.markCount();
    node->changeBackTime(start, [&] { started = true; });
    ASSERT_TRUE(markIn(sink, since, ms(start), ms(start) + 1500));
    // across 05:35:00 into the next file
    ASSERT_TRUE(markIn(sink, since, ms(yesterdayAt(5, 35, 0)) + 200, ms(yesterdayAt(5, 36, 0))));
    EXPECT_EQ(skips.all(), std::vector<std::string>{"0"});
    EXPECT_EQ(node->getPlayTime(), start);

    const QDateTime last = yesterdayAt(19, 29, 58);
    const size_t beforeLast = sink.markCount();
    node->changeBackTime(last);
    ASSERT_TRUE(markIn(sink, beforeLast, ms(last), ms(last) + 1500));
    ASSERT_TRUE(waitUntil([&] { return skips.size() >= 3; }));
    EXPECT_EQ(skips.all(), (std::vector<std::string>{"0", "0", "16"}));
    EXPECT_FALSE(node->hasVideo());
}

TEST_F(PlaybackSimTest, NvrLinkedCameraPlaysThroughTheRecorder)
{
    // HVX3001 is recorded by NVR3000's channel 1 (07:00-23:00, 20-minute files)
    RecordingSink sink;
    auto node = std::make_shared<VideoNode>();
    auto camera = cameraNode("HVX3001", 0, url("HVX3001"));
    camera->linkNvrChannel(cameraNode("NVR3000", 1, url("NVR3000")));
    node->initialize(camera);
    openWithinScaledTime(*node);
    sink.bind(node);
    node->setRecordCallback([this](QWidget *, const QDate &, const QVector<TimeRange> &r, int code) {
        records.add(std::to_string(r.size()) + "/" + std::to_string(code));
    });
    nodes.push_back(node);
    const QDateTime start = yesterdayAt(8, 0, 5);
    const size_t since = sink.markCount();
    node->changeBackTime(start);
    ASSERT_TRUE(markIn(sink, since, ms(start), ms(start) + 3000));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records.all()[0], "0/0");
    EXPECT_EQ(records.all()[0].substr(records.all()[0].find('/')), "/0");
    EXPECT_EQ(server->loginCount("NVR3000"), 1);
}

// The log joins the logger before the simulator's threads start.
class RefusedLoginTest : public PlaybackSimTest
{
protected:
    void SetUp() override
    {
        LogCapture::instance();
        PlaybackSimTest::SetUp();
    }
};

// A device refuses a login of a window on the link's reconnect (16: not allowed). The
// window whose stream was on it is told once, the same way whichever login it streamed on:
// the camera's own, or the recorder's that its record query made (and its playback took
// over). A login only the record queries use is told at their next use, in its answer.
TEST_F(RefusedLoginTest, RefusalOfTheLoginAStreamIsOnIsToldOnce)
{
    struct Row {
        const char *name;
        const char *camera;
        bool throughRecorder;  // the camera is recorded by NVR3000's channel 1
        bool playback;
        const char *refusing;             // the device that refuses
        std::vector<std::string> toldNow;  // the video's reports after the refusal
    };
    const std::vector<Row> rows = {
        {"live on the camera's own login", "HVX1001", false, false, "HVX1001", {"0:16"}},
        {"playback on the recorder's login of its record query", "HVX3001", true, true, "NVR3000", {"0:16"}},
        {"live, the recorder's login for record queries only", "HVX3001", true, false, "NVR3000", {}},
    };
    LogCapture &log = LogCapture::instance();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSink sink;
        auto node = std::make_shared<VideoNode>();
        auto camera = cameraNode(row.camera, row.throughRecorder ? 0 : 1, url(row.camera));
        if (row.throughRecorder)
            camera->linkNvrChannel(cameraNode("NVR3000", 1, url("NVR3000")));
        node->initialize(camera);
        openWithinScaledTime(*node);
        sink.bind(node);
        const size_t answered = records.size();
        node->setRecordCallback([this](QWidget *, const QDate &, const QVector<TimeRange> &r, int code) {
            records.add(std::to_string(r.size()) + "/" + std::to_string(code));
        });
        node->setErrorCallback([this](QWidget *, VideoType, VideoChildType part, int code) {
            errors.add(std::to_string(part) + ":" + std::to_string(code));
        });
        nodes.push_back(node);
        const size_t since = sink.markCount();
        if (row.playback) {
            const QDateTime start = yesterdayAt(8, 0, 5);
            node->changeBackTime(start);
            ASSERT_TRUE(markIn(sink, since, ms(start), ms(start) + 3000));
        } else {
            node->playReal(true);
            // The live open asks for today's records (through the recorder when linked).
            ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() > 2 && records.size() > answered; }));
        }
        const size_t told = errors.size();
        log.start();
        server->setRefuseLogin(row.refusing, true);
        server->dropLinks(row.refusing);
        const std::string letGo = std::string("SN: ") + row.refusing + " channel: ";
        ASSERT_TRUE(waitUntil([&] {
            for (const std::string &l : log.lines())
                if (l.find(letGo) != std::string::npos && l.find("refused by the device, err: 16") != std::string::npos)
                    return true;
            return false;
        })) << "the refusal was never heard";
        log.stop();
        std::atomic<bool> settled{false};
        node->postAsync([&settled] { settled = true; });
        ASSERT_TRUE(waitUntil([&] { return settled.load(); }));
        // A reconnect that first timed out under load is told as the link's loss; the
        // refusal's telling is what counts.
        std::vector<std::string> video;
        const std::vector<std::string> all = errors.all();
        for (size_t i = told; i < all.size(); ++i)
            if (all[i].rfind("0:", 0) == 0 && !sdkIsDeviceAway(std::stoi(all[i].substr(2))))
                video.push_back(all[i]);
        EXPECT_EQ(video, row.toldNow);
        EXPECT_EQ(node->hasVideo(), row.toldNow.empty()) << "the stream on the refused login is closed";
        if (row.toldNow.empty()) {
            // The next record query logs in again and is refused: its answer tells it.
            const size_t answers = records.size();
            node->queryRecord(QDate::currentDate().addDays(-1), 0);
            ASSERT_TRUE(waitUntil([&] { return records.size() > answers; }));
            EXPECT_EQ(records.all()[answers], "0/16");
        }
        closeNodes();
        server->setRefuseLogin(row.refusing, false);
    }
}

} // namespace
