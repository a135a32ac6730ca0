// The window session: login tries and play-URL refreshes, the open and close paths, the
// camera's state after close, events of replaced streams, the frame hand-off rules; then
// live pictures from the device simulator.
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/video/FakeMedia.h"
#include "tests/LogCapture.h"
#include "tests/video/PauseAtLine.h"
#include "tests/video/VideoTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <thread>

namespace {

// Nodes wired to a scripted library and a counting play-URL refresher.
class NodeFakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.reset();
        StrevoManager::instance().setApi(FakeMedia::api());
        VideoNode::setPlayUrlRefresher([this](const QString &sn, int ch, const auto &fn) {
            const int n = ++refreshes;
            fn(cameraNode(sn.toStdString(), ch, "zq://x/" + sn.toStdString() + "?fresh=" + std::to_string(n)));
        });
    }
    void TearDown() override
    {
        for (auto &n : nodes)
            closeAndWait(n);
        VideoNode::setPlayUrlRefresher(nullptr);
        StrevoManager::instance().setApi(MediaApi::real());
    }

    std::shared_ptr<VideoNode> makeNode(const std::string &sn)
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode(sn, 1, "zq://x/" + sn + "?old=1"));
        sink.bind(node);
        node->setErrorCallback([this](QWidget *, VideoType, VideoChildType part, int code) {
            errors.add(std::to_string(part) + ":" + std::to_string(code));
        });
        nodes.push_back(node);
        return node;
    }
    void closeAndWait(const std::shared_ptr<VideoNode> &node)
    {
        std::atomic<bool> closed{false};
        node->unbindWindow();
        node->close([&closed] { closed = true; });
        ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    }

    FakeMedia &fake = FakeMedia::get();
    std::atomic<int> refreshes{0};
    RecordingSink sink;
    EventLog errors;
    std::vector<std::shared_ptr<VideoNode>> nodes;
};

TEST_F(NodeFakeTest, LoginTriesRefreshThePlayUrlOnlyForUrlErrors)
{
    struct Case {
        const char *name;
        std::vector<int> codes;  // library login results in order
        int logins;
        int refreshes;
        std::string report;      // the play report: "part:code"
    };
    const std::vector<Case> cases = {
        {"14,14,ok", {14, 14, 0}, 3, 2, "0:0"},
        {"14 x3", {14, 14, 14}, 3, 3, "0:14"},
        {"13,ok", {13, 0}, 2, 1, "0:0"},
        {"100", {100}, 1, 0, "0:100"},
        {"16", {16}, 1, 0, "0:16"},
    };
    int n = 0;
    for (const Case &c : cases) {
        fake.reset();
        refreshes = 0;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.loginCodes.assign(c.codes.begin(), c.codes.end());
        }
        auto node = makeNode("SN-RETRY-" + std::to_string(n++));
        const size_t before = errors.size();
        node->playReal(true);
        ASSERT_TRUE(waitUntil([&] { return errors.size() > before; })) << c.name;
        EXPECT_EQ(errors.all().back(), c.report) << c.name;
        EXPECT_EQ(fake.loginCount(), c.logins) << c.name;
        EXPECT_EQ(refreshes.load(), c.refreshes) << c.name;
        if (c.report == "0:0") {
            std::lock_guard<std::mutex> lock(fake.mutex);
            // the retry used the refreshed URL
            EXPECT_NE(fake.loginUrls.back().find("fresh="), std::string::npos) << c.name;
        }
    }
}

TEST_F(NodeFakeTest, ClosingNodeLogsInNoMoreAndReports4)
{
    auto node = makeNode("SN-CLOSING");
    node->close();
    node->playReal(true);
    ASSERT_TRUE(waitUntil([&] { return errors.size() >= 2; }));
    EXPECT_EQ(errors.all(), (std::vector<std::string>{"0:0", "0:4"}));
    EXPECT_EQ(fake.loginCount(), 0);
}

TEST_F(NodeFakeTest, ChannelWithoutVideoReports8)
{
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.deviceInfo = [](QuorralDeviceInfo *out) {
            out->channelCount = 4;
            out->channels[0].video = 0;  // channel 1
            out->channels[0].audio = 1;
        };
    }
    auto node = makeNode("SN-NOVIDEO");
    node->playReal(true);
    ASSERT_TRUE(waitUntil([&] { return errors.size() >= 1; }));
    EXPECT_EQ(errors.all().back(), "0:8");
    std::lock_guard<std::mutex> lock(fake.mutex);
    EXPECT_TRUE(fake.previews.empty());
}

TEST_F(NodeFakeTest, StateStaysClosedWhenPlaysQueuedBeforeCloseRunAfterIt)
{
    Latch held;
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginLatch = &held;
    }
    auto device = cameraNode("SN-STATE", 1, "zq://x/SN-STATE");
    auto node = std::make_shared<VideoNode>();
    node->initialize(device);
    node->playReal(true);       // runs, and blocks in the login
    ASSERT_TRUE(held.waitEntered());
    node->playReal(true);       // queued behind it
    node->resumeStream();       // queued too
    std::atomic<bool> closed{false};
    node->close([&closed] { closed = true; });
    EXPECT_EQ(device->videoStatus(), DeviceNode::Closed);
    held.open();
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    EXPECT_EQ(device->videoStatus(), DeviceNode::Closed);
    EXPECT_EQ(fake.logoutCount(), 1);
}

TEST_F(NodeFakeTest, EventsOfAReplacedStreamAreDropped)
{
    auto node = makeNode("SN-HANDLES");
    EventLog status;
    node->setPlayerStatusCallback([&status](QWidget *, int s, VideoType t) {
        status.add(std::to_string(s) + "/" + std::to_string(t));
    });
    std::atomic<int> opened{0};
    node->playReal(false, [&opened] { ++opened; });
    ASSERT_TRUE(waitUntil([&] { return opened == 1; }));
    const unsigned first = node->playHandle();
    ASSERT_NE(first, 0u);
    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    cbs.state(first, 1, nullptr);
    node->changeStream(true, false, [&opened] { ++opened; });
    ASSERT_TRUE(waitUntil([&] { return opened == 2; }));
    const unsigned second = node->playHandle();
    EXPECT_NE(second, first);
    EXPECT_TRUE(node->isSubStream());
    cbs.state(first, 3, nullptr);   // the replaced stream: dropped
    cbs.state(second, 2, nullptr);
    EXPECT_EQ(status.all(), (std::vector<std::string>{"1/1", "2/1"}));
    // changeStream to the stream in use does nothing at all
    node->changeStream(false, true, [&opened] { ++opened; });
    node->closeStream([&opened] { opened += 10; });
    ASSERT_TRUE(waitUntil([&] { return opened >= 12; }));
    EXPECT_EQ(opened.load(), 12);
}

// The library reports from the start of its open, before the node knows the new handle:
// those events reach the page once, in order, after the open's own report; an event of
// another stream met during the open is dropped. Then the stream's events go on as usual.
TEST_F(NodeFakeTest, EventsReportedWhileTheStreamOpensReachThePageOnceInOrder)
{
    using Report = std::function<void(unsigned handle, const StrevoPlayerCallbacks *, void *user)>;
    struct Case {
        const char *name;
        Report during;
        std::vector<std::string> events;  // after the open's completion ("open")
    };
    const std::vector<Case> cases = {
        {"opened then playing, on the opening thread",
         [](unsigned h, const StrevoPlayerCallbacks *cbs, void *user) {
             cbs->state(0, 0, user);  // the library names no handle before it has one
             cbs->state(h, 1, user);
         },
         {"open", "status 0", "status 1", "status 2"}},
        {"an error from a library thread",
         [](unsigned h, const StrevoPlayerCallbacks *cbs, void *user) {
             std::thread([=] {
                 cbs->state(h, 0, user);
                 cbs->error(h, 100, user);
             }).join();
         },
         {"open", "status 0", "error 100", "status 2"}},
        {"another stream's state",
         [](unsigned h, const StrevoPlayerCallbacks *cbs, void *user) {
             cbs->state(h + 1000, 3, user);
             cbs->state(h, 1, user);
         },
         {"open", "status 1", "status 2"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.duringOpen = c.during;
        }
        auto node = makeNode("SN-DURING-" + std::to_string(n++));
        EventLog log;
        node->setPlayerStatusCallback([&log](QWidget *, int s, VideoType) { log.add("status " + std::to_string(s)); });
        node->setPlayerErrorCallback([&log](QWidget *, VideoType, int e) { log.add("error " + std::to_string(e)); });
        std::atomic<bool> opened{false};
        node->playReal(false, [&log, &opened] {
            log.add("open");
            opened = true;
        });
        ASSERT_TRUE(waitUntil([&] { return opened.load(); })) << c.name;
        // A play of the open stream opens nothing and is queued behind the open, which has
        // told all it holds when this completes.
        std::atomic<bool> again{false};
        node->playReal(false, [&again] { again = true; });
        ASSERT_TRUE(waitUntil([&] { return again.load(); })) << c.name;
        StrevoManager::playerCallbacks().state(node->playHandle(), 2, nullptr);
        EXPECT_EQ(log.all(), c.events) << c.name;
        closeAndWait(node);
        nodes.pop_back();
    }
}

// An open that found its device away waits for it; the link's return may be heard more
// than once (and the node's own timer may ask as well) before the waiting open is tried:
// it is tried once, completes once, and the absence is told once.
TEST_F(NodeFakeTest, OpenWaitingForItsDeviceIsTriedOnceWhenAskedTwice)
{
    auto node = makeNode("SN-AWAY-ASKED-TWICE");
    std::atomic<bool> first{true};
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.openCodes = {SDK_ERR_NET_DISCONNECTED};
        // The link's return told twice while the failing open still runs on the node's
        // queue: both tries are asked for before either runs.
        fake.duringOpen = [&first, raw = node.get()](unsigned, const StrevoPlayerCallbacks *, void *) {
            if (!first.exchange(false))
                return;
            StrevoManager::onLoginStatus(0, raw->loginHandle(), nullptr);
            StrevoManager::onLoginStatus(0, raw->loginHandle(), nullptr);
        };
    }
    std::atomic<int> opened{0};
    node->playReal(true, [&opened] { ++opened; });
    ASSERT_TRUE(waitUntil([&] { return opened.load() >= 1; }));
    // Queued behind anything the two asks queued: when it completes, they have all run.
    std::atomic<bool> settled{false};
    node->playReal(true, [&settled] { settled = true; });
    ASSERT_TRUE(waitUntil([&] { return settled.load(); }));
    EXPECT_EQ(opened.load(), 1) << "the waiting open completed more than once";
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_EQ(fake.previews.size(), 2u) << "the failed open and one try";
    }
    EXPECT_EQ(errors.all(), (std::vector<std::string>{"0:" + std::to_string(SDK_ERR_NET_DISCONNECTED)}));
}

// A window opening on a device whose shared login the device refuses while the window's
// own login is still on its way (sharing it, told, the handle not back yet) lets the
// refused login go like the window that had it: streams closed, the device logged out.
// The refusal retired the device's session under the joining window's open, which then
// cannot read the channel (7) and would end in 8: the refusal's handling ends that open
// instead. A refused login (16) is told once to each window; a refused play URL is
// renewed by each, and both play.
TEST_F(NodeFakeTest, RefusalHeardWhileLoggingInLetsTheLoginGo)
{
    PauseAtLine &pause = PauseAtLine::instance();  // joins the logger before the nodes log
    struct Case {
        const char *name;
        int code;
        std::vector<std::string> told;  // both windows' reports after the refusal
        bool renewed;                   // both windows renewed their URL and play
    };
    const std::vector<Case> cases = {
        {"login refused", SDK_ERR_NOT_ALLOWED, {"0:16", "0:16"}, false},
        {"play url refused", SDK_ERR_URL_EXPIRED, {"0:0", "0:0"}, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        refreshes = 0;
        const std::string sn = "SN-REFUSED-JOINING-" + std::to_string(n++);
        auto a = makeNode(sn);
        auto b = makeNode(sn);
        std::atomic<bool> openedA{false};
        a->playReal(true, [&openedA] { openedA = true; });
        ASSERT_TRUE(waitUntil([&] { return openedA.load(); }));
        const unsigned refused = a->loginHandle();
        ASSERT_NE(refused, 0u);
        const size_t before = errors.size();

        pause.arm("SN: " + sn + " add login_handle");  // b's login has shared and registered
        b->playReal(true);
        const bool held = pause.waitHeld();
        if (held)
            StrevoManager::onLoginStatus(c.code, refused, nullptr);  // the SDK's reader thread
        pause.release();
        ASSERT_TRUE(held) << "b's login never shared the login";
        if (c.renewed) {
            EXPECT_TRUE(waitUntil([&] {
                return a->hasVideo() && b->hasVideo() && a->loginHandle() != refused && b->loginHandle() != refused;
            })) << "a window that held the refused URL does not play";
            EXPECT_EQ(refreshes.load(), 2) << "one renewal per window";
        } else {
            // The device login ends with its last share, b's too; each window drops its
            // handle after its logout.
            const auto letGo = [](VideoNode *node) { return node->loginHandle() == 0 && !node->hasVideo(); };
            EXPECT_TRUE(waitUntil([&] { return fake.logoutCount() == 1 && letGo(a.get()) && letGo(b.get()); }))
                << "a window kept the refused login";
        }
        EXPECT_TRUE(waitUntil([&] { return errors.size() >= before + c.told.size(); }));
        // Queued behind anything either window still had to say.
        std::atomic<int> settled{0};
        a->postAsync([&settled] { ++settled; });
        b->postAsync([&settled] { ++settled; });
        ASSERT_TRUE(waitUntil([&] { return settled.load() == 2; }));
        const std::vector<std::string> all = errors.all();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.told);
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_EQ(fake.logouts, std::vector<unsigned>{refused});
    }
}

// The device refuses the play URL of a playing window (the link's reconnect with an expired
// one); the renewal's platform request is slow and fails, and meanwhile the page is turned
// away and back (the stream closed, then opened again with the page's completion). The
// renewal is one platform request: its failure is told once (the refusal's code), logged
// as a failed platform request, and no login is tried with the refused URL; the page's
// open, an open of its own, renews the URL and the window plays.
TEST_F(NodeFakeTest, RenewalWhosePlatformRequestFailsWhileThePageTurns)
{
    LogCapture &log = LogCapture::instance();
    auto node = makeNode("SN-RENEW-SLOW");
    std::atomic<int> opened{0};
    node->playReal(true, [&opened] { ++opened; });
    ASSERT_TRUE(waitUntil([&] { return opened.load() == 1; }));

    Latch platform;
    std::atomic<int> requests{0};
    VideoNode::setPlayUrlRefresher([&](const QString &sn, int ch, const auto &fn) {
        if (++requests == 1) {
            platform.wait(halvextest::scaledMs(10000));  // slow, then no answer
            fn(nullptr);
            return;
        }
        fn(cameraNode(sn.toStdString(), ch, "zq://x/" + sn.toStdString() + "?fresh=1"));
    });
    {
        // The old URL, tried by the page's open, is refused again.
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginCodes = {SDK_ERR_URL_EXPIRED};
    }
    const size_t before = errors.size();
    const int logins = fake.loginCount();
    log.start();
    StrevoManager::onLoginStatus(SDK_ERR_URL_EXPIRED, node->loginHandle(), nullptr);
    ASSERT_TRUE(platform.waitEntered());
    node->setVisible(false);
    node->closeStream();
    node->setVisible(true);
    node->resumeStream([&opened] { ++opened; });
    platform.open();
    EXPECT_TRUE(waitUntil([&] { return opened.load() == 2 && node->hasVideo(); })) << "the page's open";
    std::atomic<bool> settled{false};
    node->postAsync([&settled] { settled = true; });
    ASSERT_TRUE(waitUntil([&] { return settled.load(); }));
    const std::vector<std::string> lines = log.stop();
    EXPECT_EQ(requests.load(), 2) << "the renewal's request and the page's open's own";
    EXPECT_EQ(fake.loginCount(), logins + 2) << "the page's open: the old URL, then the fresh one";
    const std::vector<std::string> all = errors.all();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"0:13", "0:0"}))
        << "the renewal's refusal told once, then the page's close";
    const auto logged = [&lines](const std::string &text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(logged("the platform request failed"), 1);
    EXPECT_EQ(logged("refreshed play url refused too"), 0);
}

// The device link of a playing window is lost and comes back; the library reopens the
// stream by itself. A window told of the loss (one that had shown no picture yet closes
// on it) is told the stream is open again when the link is back, once.
TEST_F(NodeFakeTest, LinkBackTellsAWindowToldOfItsLossThatTheStreamIsOpen)
{
    auto node = makeNode("SN-LINK-BACK");
    std::atomic<int> openedAgain{0};
    node->setOpenedCallback([&openedAgain](QWidget *, VideoType, bool, float) { ++openedAgain; });
    std::atomic<bool> opened{false};
    node->playReal(true, [&opened] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
    const unsigned login = node->loginHandle();
    StrevoManager::onLoginStatus(SDK_ERR_NET_DISCONNECTED, login, nullptr);
    EXPECT_EQ(errors.all().back(), "0:" + std::to_string(SDK_ERR_NET_DISCONNECTED));
    StrevoManager::onLoginStatus(0, login, nullptr);
    StrevoManager::onLoginStatus(0, login, nullptr);  // heard twice: told once
    std::atomic<bool> settled{false};
    node->postAsync([&settled] { settled = true; });
    ASSERT_TRUE(waitUntil([&] { return settled.load(); }));
    EXPECT_EQ(openedAgain.load(), 1);
    EXPECT_TRUE(node->hasVideo());
}

// While the window is hidden the stream's state and error are kept, not handed on; shown
// again, the window is told them once.
TEST_F(NodeFakeTest, ShownAgainTheWindowHearsTheStreamsLastState)
{
    auto node = makeNode("SN-SHOWN");
    EventLog log;
    node->setPlayerStatusCallback([&log](QWidget *, int s, VideoType) { log.add("status " + std::to_string(s)); });
    node->setPlayerErrorCallback([&log](QWidget *, VideoType, int e) { log.add("error " + std::to_string(e)); });
    std::atomic<bool> opened{false};
    node->playReal(false, [&opened] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
    const unsigned h = node->playHandle();
    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    node->setVisible(false);
    cbs.state(h, 1, nullptr);
    cbs.state(h, 2, nullptr);
    cbs.error(h, 101, nullptr);
    EXPECT_TRUE(log.all().empty());
    node->setVisible(true);
    node->setVisible(true);  // already shown: nothing again
    EXPECT_EQ(log.all(), (std::vector<std::string>{"status 2", "error 101"}));
    cbs.state(h, 1, nullptr);
    EXPECT_EQ(log.all(), (std::vector<std::string>{"status 2", "error 101", "status 1"}));
    // A closed stream has no state to tell.
    std::atomic<bool> closed{false};
    node->closeStream([&closed] { closed = true; });
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    node->setVisible(false);
    node->setVisible(true);
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(NodeFakeTest, FrameHandOffRules)
{
    auto node = makeNode("SN-FRAMES");
    std::atomic<bool> opened{false};
    node->playReal(true, [&opened] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
    const unsigned h = node->playHandle();
    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    std::vector<uint8_t> buffer(64 * 64 * 2);

    struct Case {
        int w, h;
        uint64_t size;
        bool handed;
    };
    // odd sizes round the chroma planes up: 5x3 needs 15 + 2 * 3 * 2 = 27 bytes
    const std::vector<Case> cases = {
        {16, 16, 384, true}, {16, 16, 383, false}, {0, 16, 384, false}, {16, -2, 384, false},
        {5, 3, 27, true},    {5, 3, 26, false},    {64, 64, 6144, true},
    };
    uint64_t pts = 1;
    for (const Case &c : cases) {
        AVRealFrame f{};
        f.kind = 0;
        f.width = c.w;
        f.height = c.h;
        f.size = c.size;
        f.data = buffer.data();
        f.pts = ++pts;
        const int before = sink.pictureCount();
        cbs.frame(h, &f, nullptr);
        EXPECT_EQ(sink.pictureCount() - before, c.handed ? 1 : 0) << c.w << "x" << c.h << " " << c.size;
    }

    // The library re-hands its last picture: taken once, unless the window did not take it.
    AVRealFrame f{};
    f.width = 16;
    f.height = 16;
    f.size = 384;
    f.data = buffer.data();
    f.pts = 1000;
    sink.setTaking(false);
    cbs.frame(h, &f, nullptr);
    sink.setTaking(true);
    const int before = sink.pictureCount();
    cbs.frame(h, &f, nullptr);
    cbs.frame(h, &f, nullptr);
    cbs.frame(h, &f, nullptr);
    EXPECT_EQ(sink.pictureCount() - before, 1);
    f.pts = 1040;  // same buffer, new picture
    cbs.frame(h, &f, nullptr);
    EXPECT_EQ(sink.pictureCount() - before, 2);
    EXPECT_EQ(node->picturesRepeated(), 2u);

    // Hidden or detached: nothing reaches the window although the stream stays open.
    node->setVisible(false);
    f.pts = 2000;
    cbs.frame(h, &f, nullptr);
    node->setVisible(true);
    node->unbindWindow();
    f.pts = 3000;
    cbs.frame(h, &f, nullptr);
    EXPECT_EQ(sink.pictureCount() - before, 2);
    EXPECT_TRUE(node->hasVideo());
}

// A window that keeps the picture or sound block handed to it until it is being deleted,
// and notes whether that hand-over had returned when its withdrawal did.
class HoldingWindow : public QWidget, public VideoFrameSink
{
public:
    struct Handover {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;   // a block is being handed over
        bool deleting = false;  // the window's destructor has begun
        bool returned = false;  // the hand-over returned
        bool returnedBeforeWithdrawn = false;
    };
    explicit HoldingWindow(Handover &handover) : handover_(handover) { publishSink(this); }
    ~HoldingWindow() override
    {
        {
            std::lock_guard<std::mutex> lock(handover_.mutex);
            handover_.deleting = true;
        }
        handover_.changed.notify_all();
        withdrawSink();
        std::lock_guard<std::mutex> lock(handover_.mutex);
        handover_.returnedBeforeWithdrawn = handover_.returned;
    }
    bool inputVideo(const char *, int64_t, int, int) override
    {
        hold();
        return true;
    }
    void inputAudio(const char *, int64_t, int, int, int) override { hold(); }
    int blocks = 0;  // the window's own state, touched by the hand-over as it ends

private:
    void hold()
    {
        std::unique_lock<std::mutex> lock(handover_.mutex);
        handover_.entered = true;
        handover_.changed.notify_all();
        handover_.changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(kWaitMs)),
                                   [this] { return handover_.deleting; });
        ++blocks;
        handover_.returned = true;
    }
    Handover &handover_;
};

// A window deleted while its node plays, in the middle of handing it a picture or a sound
// block (its grid deleted before the wall was closed): the deletion waits for that
// hand-over, nothing reaches the window afterwards, and the node goes on without a window
// until it is closed (the fixture's close).
TEST_F(NodeFakeTest, WindowDeletedWhileABlockIsHandedOver)
{
    struct Case {
        const char *name;
        int kind;  // 0 picture, 1 sound
    };
    const std::vector<Case> cases = {{"picture", 0}, {"sound", 1}};
    std::vector<uint8_t> buffer(384);
    uint64_t pts = 0;
    for (const Case &c : cases) {
        auto node = makeNode(std::string("SN-WINDOW-GONE-") + c.name);
        std::atomic<bool> opened{false};
        node->playReal(true, [&opened] { opened = true; });
        ASSERT_TRUE(waitUntil([&] { return opened.load(); })) << c.name;
        const unsigned h = node->playHandle();
        const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
        AVRealFrame f{};
        f.kind = c.kind;
        f.width = 16;
        f.height = 16;
        f.sampleRate = 8000;
        f.channels = 1;
        f.size = buffer.size();
        f.data = buffer.data();

        HoldingWindow::Handover handover;
        auto *window = new HoldingWindow(handover);
        node->bindWindow(window);
        f.pts = ++pts;
        std::thread render([&cbs, h, f]() mutable { cbs.frame(h, &f, nullptr); });
        struct Join {
            std::thread &thread;
            ~Join() { thread.join(); }
        } join{render};
        {
            std::unique_lock<std::mutex> lock(handover.mutex);
            ASSERT_TRUE(handover.changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(kWaitMs)),
                                                  [&] { return handover.entered; }))
                << c.name;
        }
        delete window;
        EXPECT_TRUE(handover.returnedBeforeWithdrawn) << c.name;
        EXPECT_EQ(node->getWindow(), nullptr) << c.name;

        // The stream stays open and its pictures and sound go nowhere.
        const uint64_t received = node->picturesReceived();
        const uint64_t handed = node->picturesHanded();
        f.pts = ++pts;
        cbs.frame(h, &f, nullptr);
        EXPECT_EQ(node->picturesReceived(), received + (c.kind == 0 ? 1 : 0)) << c.name;
        EXPECT_EQ(node->picturesHanded(), handed) << c.name;
        EXPECT_TRUE(node->hasVideo()) << c.name;
    }
}

TEST_F(NodeFakeTest, StatisticsRecordKeepsItsFieldNames)
{
    PlayerAVStatistics s{};
    s.seconds = 11;
    s.videoCodec = 1;
    s.fps = 25;
    s.extra = 50;
    s.width = 640;
    s.height = 360;
    s.audioCodec = 3;
    s.audioChannels = 2;
    s.sampleRate = 8000;
    s.picturesDisplayed = 24;
    s.videoPackets = 26;
    s.picturesPerSec = 24.5f;
    s.videoPacketsPerSec = 25.5f;
    s.queuedVideoSec = 0.25;
    s.queuedAudioSec = 0.5;
    s.videoKbits = 512.f;
    s.videoKbps = 480.f;
    const VideoAnalyserData d = VideoNode::analyserData(s);
    EXPECT_EQ(d.elapsedSec, 11u);
    EXPECT_EQ(d.videoCodec, 1);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    EXPECT_EQ(d.fps, 25);
    EXPECT_EQ(d.gop, 50);
    EXPECT_EQ(d.audioCodec, 3);
    EXPECT_EQ(d.sampleRate, 8000);
    EXPECT_EQ(d.channels, 2);
    EXPECT_FLOAT_EQ(d.videoKbps, 512.f);
    EXPECT_FLOAT_EQ(d.videoKbpsAvg, 480.f);
    EXPECT_EQ(d.receivedVideoPackets, 26u);
    EXPECT_EQ(d.displayedPictures, 24u);
    EXPECT_FLOAT_EQ(d.receivedPacketsPerSecond, 25.5f);
    EXPECT_FLOAT_EQ(d.displayedPicturesPerSecond, 24.5f);
    EXPECT_DOUBLE_EQ(d.videoQueueSec, 0.25);
    EXPECT_DOUBLE_EQ(d.audioQueueSec, 0.5);
}

// Nodes against the device simulator, through the real media library.
class NodeSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
        server = std::make_unique<devsim::DeviceServer>(fixture);
        ASSERT_TRUE(server->start("127.0.0.1", 0));
        StrevoManager::instance().setApi(MediaApi::real());
        StrevoManager::instance().init();
        VideoNode::setPlayUrlRefresher([this](const QString &sn, int ch, const auto &fn) {
            ++refreshes;
            fn(cameraNode(sn.toStdString(), ch, url(sn.toStdString(), 1200 + refreshes)));
        });
    }
    void TearDown() override
    {
        VideoNode::setPlayUrlRefresher(nullptr);
        StrevoManager::instance().cleanup();
        server->stop();
    }
    std::string url(const std::string &sn, int validSec = 600)
    {
        return server->playUrl(sn, static_cast<int64_t>(std::time(nullptr)) + validSec);
    }
    // Opens sn live on the sub-stream into `sink` and waits for time-marked pictures.
    std::shared_ptr<VideoNode> openLive(const std::string &sn, const std::string &playUrl, RecordingSink &sink)
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode(sn, 1, playUrl));
        sink.bind(node);
        node->playReal(true);
        return node;
    }
    void closeAndWait(const std::shared_ptr<VideoNode> &node)
    {
        std::atomic<bool> closed{false};
        node->unbindWindow();
        node->close([&closed] { closed = true; });
        ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    }

    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> server;
    std::atomic<int> refreshes{0};
};

uint64_t nowMs()
{
    return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

TEST_F(NodeSimTest, LivePicturesCarryTheirCaptureTime)
{
    RecordingSink sink;
    const uint64_t opened = nowMs();
    auto node = openLive("HVX1001", url("HVX1001"), sink);
    ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() >= 5 && sink.mark() != 0; }));
    const uint64_t mark = sink.mark();
    // Captured while the stream was open (the device's capture clock stamps up to a second
    // behind the wall clock before it starts again), however late the picture was shown.
    EXPECT_LE(mark, nowMs());
    EXPECT_GE(mark + 1000, opened);
    EXPECT_TRUE(node->isSubStream());
    closeAndWait(node);
    EXPECT_FALSE(node->hasVideo());
    EXPECT_EQ(node->getDeviceNode()->videoStatus(), DeviceNode::Closed);
}

// A device link that drops and comes back by itself is in the program's log, by serial
// number; the window hears no error of it and its pictures go on.
TEST_F(NodeSimTest, LinkThatComesBackIsLoggedAndReportsNoError)
{
    LogCapture &log = LogCapture::instance();
    log.start();
    auto sink = std::make_unique<RecordingSink>();
    auto node = std::make_shared<VideoNode>();
    std::atomic<int> errors{0};
    node->setErrorCallback([&errors](QWidget *, VideoType, VideoChildType, int code) { errors += code != 0; });
    node->initialize(cameraNode("HVX1001", 1, url("HVX1001")));
    node->bindWindow(sink.get());
    // The node is closed before the window and the counter go.
    struct Cleanup {
        std::shared_ptr<VideoNode> node;
        ~Cleanup()
        {
            std::atomic<bool> closed{false};
            node->unbindWindow();
            node->close([&closed] { closed = true; });
            EXPECT_TRUE(waitUntil([&] { return closed.load(); }));
            LogCapture::instance().stop();
        }
    } cleanup{node};
    node->playReal(true);
    ASSERT_TRUE(waitUntil([&] { return sink->pictureCount() >= 3; }));
    auto linkBack = [&] {
        for (const std::string &line : log.lines())
            if (line.rfind("[warning] SN: HVX1001 device link back, login_handle: ", 0) == 0)
                return true;
        return false;
    };
    EXPECT_FALSE(linkBack());
    server->dropLinks("HVX1001");
    ASSERT_TRUE(waitUntil(linkBack, 30000));
    const int pictures = sink->pictureCount();
    EXPECT_TRUE(waitUntil([&] { return sink->pictureCount() > pictures + 3; }, 30000));
    EXPECT_EQ(errors.load(), 0);
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("sign="), std::string::npos) << line;
}

TEST_F(NodeSimTest, StatisticsArriveWhileSwitchedOn)
{
    RecordingSink sink;
    auto node = std::make_shared<VideoNode>();
    node->initialize(cameraNode("HVX1001", 1, url("HVX1001")));
    sink.bind(node);
    std::mutex m;
    std::vector<VideoAnalyserData> records;
    node->setVideoAnalyserDataCallback([&](QWidget *, const VideoAnalyserData &d) {
        std::lock_guard<std::mutex> lock(m);
        records.push_back(d);
    });
    node->enableAVStatistics(true);  // before the open: switched on when the stream opens
    node->playReal(true);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !records.empty() && records.back().displayedPictures > 0;
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(records.back().width, 640);
        EXPECT_EQ(records.back().height, 360);
        EXPECT_GT(records.back().fps, 0);
    }
    const unsigned handle = node->playHandle();
    EXPECT_TRUE(StrevoManager::instance().hasStatisticsCallback(handle));
    closeAndWait(node);
    EXPECT_FALSE(StrevoManager::instance().hasStatisticsCallback(handle));
}

TEST_F(NodeSimTest, StaleUrlIsRefreshedFromThePlatform)
{
    const std::string stale = url("HVX1101");
    {
        RecordingSink first;
        auto node = openLive("HVX1101", stale, first);
        ASSERT_TRUE(waitUntil([&] { return first.pictureCount() >= 1; }));
        closeAndWait(node);
    }
    server->makeUrlsStale("HVX1101");
    RecordingSink sink;
    auto node = openLive("HVX1101", stale, sink);
    ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() >= 3; }));
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_NE(node->getDeviceNode()->data()->playUrl.toStdString(), stale);
    closeAndWait(node);
}

} // namespace
