// What a window session opens again by itself (the play URL's renewal, the wait for an
// absent device, the link's return, the next file of a playback): what the window asked
// for last, whole. One table of holders (a live tile, a playback on the camera's own
// login, a playback through the recorder, the next file of a playback) and fault
// sequences (a link blip, the device away, the URL expired then a blip or the device away,
// the login refused, both logins refused), each ending in pictures again at the right
// moment, at the speed and pause the window shows, or in one told text; on a synchronised
// page, at the moment the page's other tile plays; against the scripted media library.
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "halvex/video/VideoPage.h"
#include "include/SdkErrorCode.h"
#include "tests/video/FakeMedia.h"
#include "tests/video/RecordTestData.h"
#include "tests/video/SimNodeFixture.h"
#include "tests/video/VideoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <optional>

namespace {

using recordtest::at;
using recordtest::recordFile;

// The day every holder plays from: two files back to back.
std::vector<RecordFile> day()
{
    return {recordFile("2024-03-01 10:00:00", "2024-03-01 10:30:00", "1_a.hmv"),
            recordFile("2024-03-01 10:30:00", "2024-03-01 11:00:00", "1_b.hmv")};
}

enum class Holder {
    Live,      // a live tile
    Camera,    // a playback on the camera's own login
    Recorder,  // a playback through the recorder that records the camera
    NextFile,  // a playback whose next file's open the device did not answer (101)
};

enum class Fault {
    Blip,             // the stream's login: link lost (100), then back (0)
    Away,             // the same, and every open meanwhile unanswered
    UrlThenBlip,      // the stream's login refused its expired play URL (13) on a reconnect
    UrlThenAway,      // the same, and the device away for the renewal's login and its tries
    RefusedThenBlip,  // the stream's login refused (16), then the link's word that it is back
    BothRefused,      // both logins of a recorder playback refused their URLs, the recorder's first
    BothRefusedCameraFirst,
};

// What the window asks while the device is away (through the page's own calls).
enum class Meanwhile {
    Nothing,
    Seek,  // a playback to 10:40:00 (a click on the timeline): closeStream, then playBack
};

struct Row {
    const char *name;
    Holder holder;
    Fault fault;
    int speedSteps;  // 2x each
    bool paused;
    Meanwhile meanwhile;
    // The stream open after the fault: "live", a playback's start time, or nullptr for
    // none opened (the stream left playing by the library, or closed by a refusal).
    const char *start;
    const char *file;
    std::optional<std::vector<std::string>> told;  // the window's video texts from the fault on
    // The holder is a tile of a synchronised page whose other tile plays on through the
    // fault: showing a playback picture of this time (opened 25 s before it), or "live".
    const char *neighbour = nullptr;
};

// The picture the playback showed last, by its own time stamp, and the progress the
// library reported (the pictures it paced; those it dropped to catch up are not in it).
const char *const kShown = "2024-03-01 10:10:37";
constexpr int64_t kProgressMs = 20000;  // from 10:10:00: 10:10:20
const char *const kSeek = "2024-03-01 10:40:00";

class RetryRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        fake.reset();
        fake.answerFourVideoChannels();
        StrevoManager::instance().setApi(FakeMedia::api());
        // A fresh URL for the login asked; the camera keeps its link to the recorder as the
        // directory does.
        VideoNode::setPlayUrlRefresher([this](const QString &sn, int ch, const auto &fn) {
            const int n = ++refreshes;
            auto fresh = cameraNode(sn.toStdString(), ch, "zq://x/" + sn.toStdString() + "?fresh=" + std::to_string(n));
            std::shared_ptr<VideoNode> node = current.lock();
            if (node && sn == node->deviceSn() && node->getDeviceNode()->nvrChannel())
                fresh->linkNvrChannel(node->getDeviceNode()->nvrChannel());
            fn(fresh);
        });
    }
    void TearDown() override
    {
        EXPECT_TRUE(closeVideoNodes(nodes));
        VideoNode::setDeviceRetryMs(2000);
        VideoNode::setPlayUrlRefresher(nullptr);
        StrevoManager::instance().setApi(MediaApi::real());
    }

    // A synchronised page of two tiles, the holder's window first (where told hears from).
    std::shared_ptr<VideoPage> syncPage(const std::shared_ptr<VideoNode> &holder,
                                        const std::shared_ptr<VideoNode> &neighbour)
    {
        auto page = std::make_shared<VideoPage>(7);
        page->setSyncFlag(true);
        page->setVideoWidgets({&sink, &neighbourSink});
        VideoPage::VideoPageCallbackList callbacks;
        callbacks.onVideoError = [this](int, QWidget *w, VideoType, VideoChildType part, int code) {
            if (w == &sink && part == VideoChildVideo)
                told.add(std::to_string(part) + ":" + std::to_string(code));
        };
        page->setCallbacks(callbacks);
        page->addNode(holder);
        page->addNode(neighbour);
        return page;
    }
    std::shared_ptr<VideoNode> makeNode(const std::string &sn, bool recorder)
    {
        auto node = std::make_shared<VideoNode>();
        auto camera = cameraNode(sn, recorder ? 0 : 1, "zq://x/" + sn + "?old=1");
        if (recorder)
            camera->linkNvrChannel(cameraNode("NVR-" + sn, 1, "zq://x/NVR-" + sn + "?old=1"));
        node->initialize(camera);
        sink.bind(node);
        node->setErrorCallback([this](QWidget *, VideoType, VideoChildType part, int code) {
            if (part == VideoChildVideo)
                told.add(std::to_string(part) + ":" + std::to_string(code));
        });
        nodes.push_back(node);
        current = node;
        return node;
    }
    template <typename T>
    size_t count(std::vector<T> FakeMedia::*blocks)
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return (fake.*blocks).size();
    }
    size_t opens() { return count(&FakeMedia::previews) + count(&FakeMedia::playbacks); }
    // Answers the node's last record query, on the login it was made on.
    bool answerQuery(const std::shared_ptr<VideoNode> &node, size_t queriesBefore, bool recorder)
    {
        if (!waitUntil([&] { return count(&FakeMedia::queries) > queriesBefore; }))
            return false;
        const std::vector<RecordFile> files = day();
        StrevoManager::onRecord(0, recorder ? node->recorderLoginHandle() : node->loginHandle(), 1, files.data(),
                                static_cast<int>(files.size()), nullptr);
        return true;
    }
    // Runs behind everything queued on the node so far.
    bool settle(const std::shared_ptr<VideoNode> &node)
    {
        std::atomic<bool> ran{false};
        node->postAsync([&ran] { ran = true; });
        return waitUntil([&] { return ran.load(); });
    }
    // The device answers nothing (logins 100, opens 101) until back.
    void deviceAway(bool away)
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginCodes.assign(away ? 100000 : 0, SDK_ERR_NET_CONNECT);
        fake.openCodes.assign(away ? 100000 : 0, SDK_ERR_NET_DISCONNECTED);
    }
    int tries()
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return static_cast<int>(fake.loginUrls.size() + fake.playbacks.size() + fake.previews.size());
    }
    // The node tries again and again while the device is away: `n` more tries seen.
    bool triesAgain(int n)
    {
        const int from = tries();
        return waitUntil([&] { return tries() >= from + n; });
    }
    static void showPicture(unsigned handle, const QDateTime &time)
    {
        static uint8_t i420[6] = {};
        AVRealFrame frame{};
        frame.kind = 0;
        frame.width = 2;
        frame.height = 2;
        frame.size = sizeof(i420);
        frame.data = i420;
        frame.pts = static_cast<uint64_t>(time.toMSecsSinceEpoch());
        StrevoManager::playerCallbacks().frame(handle, &frame, nullptr);
    }

    FakeMedia &fake = FakeMedia::get();
    std::atomic<int> refreshes{0};
    RecordingSink sink;
    RecordingSink neighbourSink;
    EventLog told;
    std::vector<std::shared_ptr<VideoNode>> nodes;
    std::weak_ptr<VideoNode> current;
};

TEST_F(RetryRequestTest, ReopensOpenWhatTheWindowAskedForLast)
{
    using H = Holder;
    using F = Fault;
    using M = Meanwhile;
    const std::vector<std::string> none;
    const std::vector<Row> rows = {
        // A live tile: the library keeps a stream over a blip; a renewal opens the stream
        // again, also after the device was away; a refusal is told once.
        {"live, blip", H::Live, F::Blip, 0, false, M::Nothing, nullptr, nullptr, {{"0:100"}}},
        {"live, away", H::Live, F::Away, 0, false, M::Nothing, nullptr, nullptr, {{"0:100"}}},
        {"live, url expired then blip", H::Live, F::UrlThenBlip, 0, false, M::Nothing, "live", nullptr, {{"0:0"}}},
        {"live, url expired then away", H::Live, F::UrlThenAway, 0, false, M::Nothing, "live", nullptr,
         {{"0:100", "0:0"}}},
        {"live, refused then blip", H::Live, F::RefusedThenBlip, 0, false, M::Nothing, nullptr, nullptr, {{"0:16"}}},
        // Switched to a playback while away: that playback opens on the return (the close
        // of the live stream is told as the page's close).
        {"live, url expired then away, playback asked meanwhile", H::Live, F::UrlThenAway, 0, false, M::Seek, kSeek,
         "1_b.hmv", {{"0:100", "0:0", "0:100"}}},
        // A playback on the camera's own login goes on from the picture shown last (its
        // time stamp, not the progress), at its speed, paused if it was.
        {"camera, blip", H::Camera, F::Blip, 1, false, M::Nothing, nullptr, nullptr, {{"0:100"}}},
        {"camera, away", H::Camera, F::Away, 1, true, M::Nothing, nullptr, nullptr, {{"0:100"}}},
        {"camera 2x, url expired then blip", H::Camera, F::UrlThenBlip, 1, false, M::Nothing, kShown, "1_a.hmv",
         {{"0:0"}}},
        {"camera 4x, url expired then blip", H::Camera, F::UrlThenBlip, 2, false, M::Nothing, kShown, "1_a.hmv",
         {{"0:0"}}},
        {"camera paused, url expired then blip", H::Camera, F::UrlThenBlip, 0, true, M::Nothing, kShown, "1_a.hmv",
         {{"0:0"}}},
        {"camera 4x paused, url expired then away", H::Camera, F::UrlThenAway, 2, true, M::Nothing, kShown,
         "1_a.hmv", {{"0:100", "0:0"}}},
        {"camera, refused then blip", H::Camera, F::RefusedThenBlip, 1, false, M::Nothing, nullptr, nullptr,
         {{"0:16"}}},
        // A seek while away: the time asked last plays on the return.
        {"camera, url expired then away, seek meanwhile", H::Camera, F::UrlThenAway, 0, false, M::Seek, kSeek,
         "1_b.hmv", {{"0:100", "0:0", "0:100"}}},
        // A playback through the recorder (what its login tells the window is its own
        // test's: not checked here).
        {"recorder, blip", H::Recorder, F::Blip, 1, true, M::Nothing, nullptr, nullptr, std::nullopt},
        {"recorder, away", H::Recorder, F::Away, 1, true, M::Nothing, nullptr, nullptr, std::nullopt},
        {"recorder 2x paused, url expired then blip", H::Recorder, F::UrlThenBlip, 1, true, M::Nothing, kShown,
         "1_a.hmv", {{"0:0"}}},
        {"recorder 4x, url expired then away", H::Recorder, F::UrlThenAway, 2, false, M::Nothing, kShown, "1_a.hmv",
         {{"0:100", "0:0"}}},
        {"recorder 2x paused, both refused, recorder first", H::Recorder, F::BothRefused, 1, true, M::Nothing, kShown,
         "1_a.hmv", {{"0:0"}}},
        {"recorder 2x paused, both refused, camera first", H::Recorder, F::BothRefusedCameraFirst, 1, true,
         M::Nothing, kShown, "1_a.hmv", {{"0:0"}}},
        // The next file's open the device did not answer waits for it like every other
        // open: it opens on the link's return or the device's, no click.
        {"next file, blip", H::NextFile, F::Blip, 1, false, M::Nothing, "2024-03-01 10:30:00", "1_b.hmv",
         {{"0:100", "0:0"}}},
        {"next file, away", H::NextFile, F::Away, 1, false, M::Nothing, "2024-03-01 10:30:00", "1_b.hmv",
         {{"0:100", "0:0"}}},
        {"next file, url expired then blip", H::NextFile, F::UrlThenBlip, 1, false, M::Nothing,
         "2024-03-01 10:30:00", "1_b.hmv", {{"0:0"}}},
        {"next file, url expired then away", H::NextFile, F::UrlThenAway, 1, false, M::Nothing,
         "2024-03-01 10:30:00", "1_b.hmv", {{"0:100", "0:0"}}},
        {"next file, refused then blip", H::NextFile, F::RefusedThenBlip, 1, false, M::Nothing, nullptr, nullptr,
         {{"0:16"}}},
        // A tile of a synchronised page comes back where the page's other tile plays now,
        // not at its own last picture (38 s behind it); with no other tile playing a
        // playback, at its own.
        {"sync page, camera 2x, url expired then blip", H::Camera, F::UrlThenBlip, 1, false, M::Nothing,
         "2024-03-01 10:11:15", "1_a.hmv", {{"0:0"}}, "2024-03-01 10:11:15"},
        {"sync page, camera paused, url expired then away", H::Camera, F::UrlThenAway, 0, true, M::Nothing,
         "2024-03-01 10:11:15", "1_a.hmv", {{"0:100", "0:0"}}, "2024-03-01 10:11:15"},
        {"sync page, recorder, url expired then away", H::Recorder, F::UrlThenAway, 0, false, M::Nothing,
         "2024-03-01 10:11:15", "1_a.hmv", {{"0:100", "0:0"}}, "2024-03-01 10:11:15"},
        {"sync page, next file, away", H::NextFile, F::Away, 1, false, M::Nothing, "2024-03-01 10:30:45",
         "1_b.hmv", {{"0:100", "0:0"}}, "2024-03-01 10:30:45"},
        {"sync page, other tile live, url expired then away", H::Camera, F::UrlThenAway, 0, false, M::Nothing,
         kShown, "1_a.hmv", {{"0:100", "0:0"}}, "live"},
    };
    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    std::list<Latch> latches;
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fake.reset();
        fake.answerFourVideoChannels();
        refreshes = 0;
        // Where only the fault's own handling may open again, the timer's tries come too
        // late to matter.
        const bool slow = r.fault == F::Blip || r.fault == F::UrlThenBlip || r.fault == F::RefusedThenBlip;
        VideoNode::setDeviceRetryMs(slow ? 600000 : 20);
        const bool recorder = r.holder == H::Recorder;
        // The other tile first: the refresher renews the holder's URL (current).
        std::shared_ptr<VideoNode> other;
        if (r.neighbour)
            other = makeNode("SN-NEIGHBOUR-" + std::to_string(n), false);
        auto node = makeNode("SN-REQUEST-" + std::to_string(n++), recorder);
        std::shared_ptr<VideoPage> page;
        if (other) {
            page = syncPage(node, other);
            // The other tile plays, as the page opened it.
            const size_t queries = count(&FakeMedia::queries);
            if (std::string(r.neighbour) == "live") {
                std::atomic<bool> opened{false};
                other->playReal(false, [&opened] { opened = true; });
                ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
                ASSERT_TRUE(answerQuery(other, queries, false));
            } else {
                other->changeBackTime(at(r.neighbour).addSecs(-25));
                ASSERT_TRUE(answerQuery(other, queries, false));
                ASSERT_TRUE(waitUntil([&] { return other->hasVideo(); }));
            }
            ASSERT_TRUE(settle(other));
        }

        // The holder, as the page opens it.
        if (r.holder == H::Live) {
            std::atomic<bool> opened{false};
            node->playReal(false, [&opened] { opened = true; });
            ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
            ASSERT_TRUE(answerQuery(node, 0, false));  // today's records, as a live open asks
        } else {
            const size_t queries = count(&FakeMedia::queries);
            node->changeBackTime(at(r.holder == H::NextFile ? "2024-03-01 10:29:50" : "2024-03-01 10:10:00"));
            ASSERT_TRUE(answerQuery(node, queries, recorder));
            ASSERT_TRUE(waitUntil([&] { return node->hasVideo(); }));
            std::atomic<int> steps{0};
            for (int i = 0; i < r.speedSteps; ++i)
                node->speed([&steps](float) { ++steps; });
            if (r.paused)
                node->pause(true);
            ASSERT_TRUE(waitUntil([&] { return steps.load() == r.speedSteps; }));
            ASSERT_TRUE(settle(node));
            const unsigned h = node->playHandle();
            if (r.holder == H::NextFile) {
                {
                    std::lock_guard<std::mutex> lock(fake.mutex);
                    fake.openCodes.assign(slow ? 1 : 100000, SDK_ERR_NET_DISCONNECTED);
                }
                const size_t before = told.size();
                cbs.frame(h, nullptr, nullptr);  // the file's end
                ASSERT_TRUE(waitUntil([&] { return told.size() > before; }));
                ASSERT_EQ(told.all().back(), "0:101");
                ASSERT_TRUE(settle(node));
            } else {
                showPicture(h, at(kShown));
                cbs.progress(h, kProgressMs, nullptr);
                ASSERT_EQ(node->position(), kProgressMs);
            }
        }
        const float speed = node->currentSpeed();
        ASSERT_EQ(speed, float(1 << r.speedSteps));
        const size_t told0 = told.size();
        const size_t opens0 = opens();
        const unsigned camera = node->loginHandle();
        const unsigned stream = recorder ? node->recorderLoginHandle() : camera;
        ASSERT_NE(stream, 0u);

        // The other tile shows its picture: the page's time now.
        if (other && std::string(r.neighbour) != "live")
            showPicture(other->playHandle(), at(r.neighbour));

        // The fault.
        std::atomic<bool> asked{false};  // the completion of the window's request meanwhile
        const auto meanwhile = [&] {
            if (r.meanwhile != M::Seek)
                return;
            node->closeStream();
            node->playBack(at(kSeek), [&asked] { asked = true; });
        };
        switch (r.fault) {
        case F::Blip:
            StrevoManager::onLoginStatus(SDK_ERR_NET_CONNECT, stream, nullptr);
            StrevoManager::onLoginStatus(0, stream, nullptr);
            break;
        case F::Away:
            deviceAway(true);
            StrevoManager::onLoginStatus(SDK_ERR_NET_CONNECT, stream, nullptr);
            if (r.holder == H::NextFile) {
                EXPECT_TRUE(triesAgain(2)) << "the next file's open waits for no device";
            }
            deviceAway(false);
            StrevoManager::onLoginStatus(0, stream, nullptr);
            break;
        case F::UrlThenBlip:
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, stream, nullptr);
            break;
        case F::UrlThenAway:
            deviceAway(true);
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, stream, nullptr);
            EXPECT_TRUE(waitUntil([&] { return refreshes.load() == 1; })) << "no renewal";
            EXPECT_TRUE(triesAgain(2)) << "no tries while the device is away";
            meanwhile();
            EXPECT_TRUE(triesAgain(2)) << "no tries while the device is away";
            deviceAway(false);  // the node's timer finds it back: no login to hear it from
            break;
        case F::RefusedThenBlip:
            StrevoManager::onLoginStatus(SDK_ERR_NOT_ALLOWED, stream, nullptr);
            ASSERT_TRUE(settle(node));
            StrevoManager::onLoginStatus(0, stream, nullptr);
            break;
        case F::BothRefused: {
            // The camera's refusal comes while the recorder's renewal opens the stream.
            // (The latch outlives the row: the login it held may still be leaving it.)
            Latch &renewing = latches.emplace_back();
            {
                std::lock_guard<std::mutex> lock(fake.mutex);
                fake.loginLatch = &renewing;
            }
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, stream, nullptr);
            const bool held = renewing.waitEntered();
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, camera, nullptr);
            renewing.open();
            {
                std::lock_guard<std::mutex> lock(fake.mutex);
                fake.loginLatch = nullptr;
            }
            ASSERT_TRUE(held) << "the recorder's renewal never logged in";
            break;
        }
        case F::BothRefusedCameraFirst:
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, camera, nullptr);
            StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, stream, nullptr);
            break;
        }

        // What follows.
        if (r.start) {
            EXPECT_TRUE(waitUntil([&] { return opens() > opens0 && node->hasVideo(); })) << "no pictures again";
        }
        ASSERT_TRUE(settle(node));
        if (!r.start) {
            EXPECT_EQ(opens(), opens0) << "opened again";
            EXPECT_EQ(node->hasVideo(), r.fault != F::RefusedThenBlip);
        } else if (std::string(r.start) == "live") {
            EXPECT_EQ(count(&FakeMedia::playbacks), 0u);
            std::lock_guard<std::mutex> lock(fake.mutex);
            EXPECT_EQ(fake.previews.back().streamType, 1) << "the main stream, as asked";
        } else if (count(&FakeMedia::playbacks) == 0) {
            ADD_FAILURE() << "no playback opened";
        } else {
            std::lock_guard<std::mutex> lock(fake.mutex);
            const PlaybackParams &p = fake.playbacks.back();
            EXPECT_STREQ(p.startTime, r.start);
            EXPECT_STREQ(p.fileName, r.file);
            EXPECT_EQ(p.speed, 1 << r.speedSteps) << "the device's pace";
            EXPECT_EQ(node->currentSpeed(), speed) << "the speed the window shows";
            const bool pausedAgain =
                !fake.pauses.empty() && fake.pauses.back() == std::make_pair(node->playHandle(), true);
            EXPECT_EQ(pausedAgain, r.paused && r.meanwhile == M::Nothing);
        }
        if (r.meanwhile == M::Seek) {
            EXPECT_TRUE(asked.load()) << "the window's request was not answered";
        }
        if (r.told) {
            const std::vector<std::string> all = told.all();
            EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(told0), all.end()), *r.told);
        }
        ASSERT_TRUE(closeVideoNodes(nodes));
    }
}

} // namespace
