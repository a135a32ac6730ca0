// Record queries that share a login and channel: two windows of one recorder channel (or
// of a camera and the recorder channel that records it) ask at the same time. Each answer
// reaches the query that asked, in whichever order the device answers, and each window's
// queued queries go out after its own answer. A query without an answer ends at its
// deadline as a failed one, and its late answer is dropped.
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "tests/video/FakeMedia.h"
#include "tests/video/SimNodeFixture.h"
#include "tests/video/VideoTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The device SDK's side: every accepted query waits here, with its reply function and
// user data, until the test answers it.
struct HeldQuery {
    unsigned login;
    QuorralRecordQuery query;
    QuorralRecordCallback reply;
    void *user;
};

struct HeldQueries {
    std::mutex mutex;
    std::vector<HeldQuery> queries;  // guarded by mutex

    static HeldQueries &get()
    {
        static HeldQueries held;
        return held;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        queries.clear();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return queries.size();
    }
    HeldQuery at(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return queries.at(i);
    }
    // Answers query i as the device SDK does, with `files` entries and `code`.
    void answer(size_t i, const std::vector<RecordFile> &files, int code = 0)
    {
        const HeldQuery q = at(i);
        q.reply(code, q.login, q.query.channel, files.empty() ? nullptr : files.data(), static_cast<int>(files.size()),
                q.user);
    }
};

MediaApi heldApi()
{
    MediaApi a = FakeMedia::api();
    a.queryRecord = [](unsigned login, const QuorralRecordQuery *q, int, QuorralRecordCallback reply, void *user) {
        HeldQueries &held = HeldQueries::get();
        std::lock_guard<std::mutex> lock(held.mutex);
        held.queries.push_back({login, *q, reply, user});
        return 0;
    };
    return a;
}

RecordFile recordFile(const char *start, const char *end, const char *name)
{
    RecordFile f;
    std::memset(&f, 0, sizeof(f));
    std::strncpy(f.start, start, sizeof(f.start) - 1);
    std::strncpy(f.end, end, sizeof(f.end) - 1);
    std::strncpy(f.fileName, name, sizeof(f.fileName) - 1);
    return f;
}

// `n` files of 2024-03-01, ten minutes each from 10:00.
std::vector<RecordFile> files(int n)
{
    std::vector<RecordFile> out;
    for (int i = 0; i < n; ++i) {
        const std::string start = "2024-03-01 1" + std::to_string(i) + ":00:00";
        const std::string end = "2024-03-01 1" + std::to_string(i) + ":10:00";
        out.push_back(recordFile(start.c_str(), end.c_str(), "f.hmv"));
    }
    return out;
}

class RecordQueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        fake.reset();
        fake.answerFourVideoChannels();
        held.clear();
        gw.setApi(heldApi());
    }
    void TearDown() override
    {
        closeAll();
        gw.setRecordQueryDeadlineMs(0);
        gw.setApi(MediaApi::real());
    }
    void closeAll()
    {
        EXPECT_TRUE(closeVideoNodes(nodes));
    }
    // A window of channel 1 of the recorder "SN-SHARED"; its record events go to `log`.
    std::shared_ptr<VideoNode> window(EventLog &log)
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode("SN-SHARED", 1, "zq://x/SN-SHARED"));
        node->bindWindow(&sink);
        node->setRecordCallback([&log](QWidget *, const QDate &day, const QVector<TimeRange> &ranges, int code) {
            log.add(day.toString("yyyy-MM-dd").toStdString() + " n=" + std::to_string(ranges.size()) +
                    " code=" + std::to_string(code));
        });
        nodes.push_back(node);
        return node;
    }

    StrevoManager &gw = StrevoManager::instance();
    FakeMedia &fake = FakeMedia::get();
    HeldQueries &held = HeldQueries::get();
    RecordingSink sink;
    std::vector<std::shared_ptr<VideoNode>> nodes;
};

// The gateway alone: two queries of one login and channel, answered in both orders.
TEST_F(RecordQueryTest, EachAnswerReachesTheQueryThatAsked)
{
    const std::vector<std::vector<size_t>> orders = {{0, 1}, {1, 0}};
    for (const std::vector<size_t> &order : orders) {
        held.clear();
        std::mutex m;
        std::vector<std::string> got;
        auto asker = [&](const std::string &who) {
            return [&m, &got, who](const RecordFile *, int count, int code) {
                std::lock_guard<std::mutex> lock(m);
                got.push_back(who + ":" + std::to_string(count) + "/" + std::to_string(code));
            };
        };
        ASSERT_EQ(gw.queryRecord(7, 2, "a", "b", 0, asker("A")), 0);
        ASSERT_EQ(gw.queryRecord(7, 2, "a", "b", 0, asker("B")), 0);
        ASSERT_EQ(held.size(), 2u);
        // query 0 (A's) finds one file, query 1 (B's) fails with 503
        for (size_t i : order)
            held.answer(i, i == 0 ? files(1) : std::vector<RecordFile>(), i == 0 ? 0 : 503);
        std::vector<std::string> expected = {"A:1/0", "B:0/503"};
        if (order[0] == 1)
            std::swap(expected[0], expected[1]);
        EXPECT_EQ(got, expected) << "order " << order[0] << order[1];
        EXPECT_EQ(gw.pendingRecordQueries(), 0);
    }
}

// The gateway alone: an unanswered query fails at its deadline, once; its late answer is
// dropped; a refused query calls nothing.
TEST_F(RecordQueryTest, AnUnansweredQueryFailsAtItsDeadline)
{
    gw.setRecordQueryDeadlineMs(50);
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> codes;
    ASSERT_EQ(gw.queryRecord(9, 1, "a", "b", 0,
                             [&](const RecordFile *, int, int code) {
                                 std::lock_guard<std::mutex> lock(m);
                                 codes.push_back(code);
                                 cv.notify_all();
                             }),
              0);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !codes.empty(); }));
    }
    held.answer(0, files(2));  // late
    EXPECT_EQ(codes, std::vector<int>{SDK_ERR_TIMEOUT});
    EXPECT_EQ(gw.pendingRecordQueries(), 0);
}

// Two windows on one login and channel, both querying when opened and each with a query
// queued behind; the device answers the two first queries in either order.
TEST_F(RecordQueryTest, TwoWindowsOnOneChannelBothGetTheirAnswersAndGoOn)
{
    const std::vector<std::vector<size_t>> orders = {{0, 1}, {1, 0}};
    for (const std::vector<size_t> &order : orders) {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]));
        held.clear();
        EventLog logA, logB;
        auto a = window(logA);
        auto b = window(logB);
        a->playReal(true);
        b->playReal(true);
        ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));  // today's, one each
        EXPECT_EQ(held.at(0).login, held.at(1).login);
        EXPECT_EQ(held.at(0).query.channel, held.at(1).query.channel);
        a->queryRecord(QDate(2024, 3, 1), 0);
        b->queryRecord(QDate(2024, 3, 1), 0);
        // query 0 finds three files, query 1 one
        for (size_t i : order)
            held.answer(i, files(i == 0 ? 3 : 1));
        // each window got one answer, and the two answers are the two the device gave
        ASSERT_TRUE(waitUntil([&] { return logA.size() >= 1 && logB.size() >= 1; }));
        std::vector<std::string> first = {logA.all().at(0), logB.all().at(0)};
        std::sort(first.begin(), first.end());
        const std::string today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
        EXPECT_EQ(first, (std::vector<std::string>{today + " n=1 code=0", today + " n=3 code=0"}));
        // and each sent its queued query
        ASSERT_TRUE(waitUntil([&] { return held.size() == 4; }));
        held.answer(2, files(2));
        held.answer(3, files(2));
        ASSERT_TRUE(waitUntil([&] { return logA.size() == 2 && logB.size() == 2; }));
        EXPECT_EQ(logA.all().at(1), "2024-03-01 n=2 code=0");
        EXPECT_EQ(logB.all().at(1), "2024-03-01 n=2 code=0");
        closeAll();
    }
}

// A window whose query is never answered reports it failed at the deadline and sends the
// query queued behind it; the late answer changes nothing.
TEST_F(RecordQueryTest, AWindowGoesOnAfterAQueryWithoutAnswer)
{
    gw.setRecordQueryDeadlineMs(1000);
    EventLog log;
    auto node = window(log);
    node->playReal(true);
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    node->queryRecord(QDate(2024, 3, 1), 0);
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
    const std::string today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    EXPECT_EQ(log.all(), std::vector<std::string>{today + " n=0 code=" + std::to_string(SDK_ERR_TIMEOUT)});
    held.answer(0, files(3));  // too late
    held.answer(1, files(1));
    ASSERT_TRUE(waitUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.all().at(1), "2024-03-01 n=1 code=0");
    EXPECT_EQ(node->records().size(), 1);
}

} // namespace
