// Pages, the wall model and its front end with nodes that fail at once (no play URL: 7),
// as tables of the events they raise; the front end's signals and current-page filter; a
// GUI-thread call while a login is held; 16 windows opened and closed under frames; the
// minimal video window.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/SdkErrorText.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/SDLAudio.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/Loading.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/VideoCanvas.h"
#include "halvex/widgets/VideoLoading.h"
#include "halvex/widgets/VideoWindow.h"
#include "tests/video/FakeMedia.h"
#include "tests/LogCapture.h"
#include "tests/video/VideoTestUtil.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>


#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

namespace {

std::string name(QWidget *w)
{
    return w ? w->objectName().toStdString() : std::string("null");
}

// Every page event as text, split into the events raised on the calling thread (in
// order) and the node reports that arrive later from the nodes' queues.
struct PageEvents {
    std::mutex mutex;
    std::vector<std::string> sync;
    std::multiset<std::string> errors;

    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sync.push_back(e);
    }
    void error(const std::string &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.insert(e);
    }
    std::vector<std::string> takeSync()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(sync);
        return out;
    }
    size_t errorCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.size();
    }
    size_t countOf(const std::string &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.count(e);
    }

    VideoPage::VideoPageCallbackList list()
    {
        VideoPage::VideoPageCallbackList c;
        auto p = [](int id) { return "p" + std::to_string(id); };
        c.onVideoError = [this, p](int id, QWidget *w, VideoType, VideoChildType ct, int code) {
            error("error(" + p(id) + "," + name(w) + "," + std::to_string(ct) + "," + std::to_string(code) + ")");
        };
        c.onVideoOpenBefore = [this, p](int id, QWidget *w, const QString &) { add("openBefore(" + p(id) + "," + name(w) + ")"); };
        c.onVideoOpen = [this, p](int id, QWidget *w, VideoType) { add("open(" + p(id) + "," + name(w) + ")"); };
        c.onVideoCloseBefore = [this, p](int id, QWidget *w) { add("closeBefore(" + p(id) + "," + name(w) + ")"); };
        c.onVideoClose = [this, p](int id, QWidget *w, const QString &nodeId, VideoType) {
            add("close(" + p(id) + "," + name(w) + "," + nodeId.toStdString() + ")");
        };
        c.onVideoAllClose = [this, p](int id) { add("allClose(" + p(id) + ")"); };
        c.onAudio = [this, p](int id, QWidget *w, bool on) { add("audio(" + p(id) + "," + name(w) + "," + (on ? "1" : "0") + ")"); };
        c.onTalk = [this, p](int id, QWidget *w, bool on) { add("talk(" + p(id) + "," + name(w) + "," + (on ? "1" : "0") + ")"); };
        c.onLocalRecordOpt = [this, p](int id, QWidget *w, bool on) { add("rec(" + p(id) + "," + name(w) + "," + (on ? "1" : "0") + ")"); };
        c.onVideoSpeedChange = [this, p](int id, QWidget *w, float s) { add("speed(" + p(id) + "," + name(w) + "," + std::to_string(int(s)) + ")"); };
        c.onVideoStreamChange = [this, p](int id, QWidget *w, bool sub) { add("stream(" + p(id) + "," + name(w) + "," + (sub ? "1" : "0") + ")"); };
        return c;
    }
};

// A camera whose login fails at once: no play URL.
// A picture of w x h over buffer (I420), as the library hands one to the gateway.
AVRealFrame pictureFrame(std::vector<uint8_t> &buffer, int w, int h, uint64_t pts)
{
    AVRealFrame f{};
    f.width = w;
    f.height = h;
    f.size = buffer.size();
    f.data = buffer.data();
    f.pts = pts;
    return f;
}

std::shared_ptr<DeviceNode> failingCamera(int n, int online = 1)
{
    auto node = cameraNode("CAM" + std::to_string(n), 1, "", QStringLiteral("cam%1").arg(n));
    node->update([online](DeviceNodeData &d) { d.online = online; });
    return node;
}

class WallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VideoList::initEmptyPage();
        list = std::make_unique<VideoList>();
        list->setPageCreateCallback([this](VideoPage::VideoPageCallbackList &c) { c = events.list(); });
        for (int i = 0; i < 16; ++i) {
            windows.push_back(std::make_unique<QWidget>());
            windows.back()->setObjectName(QStringLiteral("w%1").arg(i));
        }
        connect();
    }
    void TearDown() override
    {
        // Close everything and drop the history as the front end would; then wait until
        // every node is gone, so no task of theirs reports into this fixture afterwards.
        std::vector<std::weak_ptr<VideoNode>> nodes;
        list->forEachHistoryNode([&nodes](const VideoList::NodePtr &n) { nodes.push_back(n); });
        list->closeAllPages(false);
        for (auto &n : nodes)
            if (auto node = n.lock())
                list->removeHistoryNode(node->id());
        EXPECT_TRUE(waitUntil([&nodes] {
            for (auto &n : nodes)
                if (!n.expired())
                    return false;
            return true;
        }));
        EXPECT_TRUE(devicesClosed());
    }
    void connect()
    {
        QObject::connect(list.get(), &VideoList::pageNumberChanged, [this](int id, int total) {
            events.add("pages(" + std::to_string(id) + "," + std::to_string(total) + ")");
        });
        QObject::connect(list.get(), &VideoList::allPagesClosed, [this] { events.add("allPagesClosed"); });
    }
    QList<QWidget *> grid(int n)
    {
        QList<QWidget *> out;
        for (int i = 0; i < n; ++i)
            out << windows[i].get();
        return out;
    }
    std::shared_ptr<DeviceNode> camera(int n, int online = 1)
    {
        devices.push_back(failingCamera(n, online));
        return devices.back();
    }
    bool devicesClosed()
    {
        for (auto &d : devices)
            if (d->videoStatus() != DeviceNode::Closed)
                return false;
        return true;
    }

    PageEvents events;
    std::unique_ptr<VideoList> list;
    std::vector<std::unique_ptr<QWidget>> windows;
    std::vector<std::shared_ptr<DeviceNode>> devices;
};

TEST_F(WallTest, PlacementFillsPagesAndMovesOnWhenFull)
{
    ASSERT_TRUE(list->changeVideoWidgets(grid(4)));
    EXPECT_FALSE(list->changeVideoWidgets(grid(4)));
    struct Step {
        int camera;
        std::vector<std::string> events;
    };
    const std::vector<Step> steps = {
        {1, {"openBefore(p0,w0)", "audio(p0,w0,0)", "pages(1,1)"}},
        {2, {"openBefore(p0,w1)", "audio(p0,w1,0)", "pages(1,1)"}},
        {3, {"openBefore(p0,w2)", "audio(p0,w2,0)", "pages(1,1)"}},
        {4, {"openBefore(p0,w3)", "audio(p0,w3,0)", "pages(1,1)"}},
        // the fifth: page 0 is hidden (its streams close, history kept), page 1 opens
        {5, {"closeBefore(p0,w0)", "audio(p0,w0,0)", "talk(p0,w0,0)", "rec(p0,w0,0)", "close(p0,w0,)",
             "closeBefore(p0,w1)", "audio(p0,w1,0)", "talk(p0,w1,0)", "rec(p0,w1,0)", "close(p0,w1,)",
             "closeBefore(p0,w2)", "audio(p0,w2,0)", "talk(p0,w2,0)", "rec(p0,w2,0)", "close(p0,w2,)",
             "closeBefore(p0,w3)", "audio(p0,w3,0)", "talk(p0,w3,0)", "rec(p0,w3,0)", "close(p0,w3,)",
             "openBefore(p1,w0)", "audio(p1,w0,0)", "pages(2,2)"}},
        // the same camera again: refused, nothing raised
        {5, {}},
    };
    for (const Step &s : steps) {
        list->playReal(s.camera == 5 && devices.size() == 5 ? devices.back() : camera(s.camera));
        std::vector<std::string> got = events.takeSync();
        std::vector<std::string> want = s.events;
        // hiding page 0 walks its windows in the hash's order: compared as a set
        if (s.camera == 5 && !want.empty()) {
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(got, want) << "camera " << s.camera;
    }
    EXPECT_EQ(list->pageCount(), 2);
    EXPECT_EQ(list->currentPageIndex(), 1);
    // every failing open reported 7 (and each closeStream without completion 0)
    ASSERT_TRUE(waitUntil([&] { return events.countOf("error(p1,w0,0,7)") == 1; }));
    // the active node is the first node of the last full page passed
    ASSERT_TRUE(list->activeNode());
    EXPECT_EQ(list->activeNode()->id(), QStringLiteral("cam1"));
}

TEST_F(WallTest, AdmissionRefusesOpenedOfflineAndRepeatedCameras)
{
    list->changeVideoWidgets(grid(4));
    auto cam = camera(1);
    list->addNode(cam, true);
    EXPECT_EQ(cam->videoStatus(), DeviceNode::Opened);  // set at admission
    list->addNode(cam, true);                            // refused: opened
    cam->setVideoStatus(DeviceNode::Closed);             // a stale state: the history still refuses
    list->addNode(cam, true);
    list->addNode(camera(2, 2), true);                   // offline
    int count = 0;
    list->forEachHistoryNode([&](const VideoList::NodePtr &) { ++count; });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(devices[1]->videoStatus(), DeviceNode::Closed);
}

TEST_F(WallTest, NoWindowsPlacesNothing)
{
    list->playReal(camera(1));  // must return: no page without windows
    EXPECT_EQ(list->pageCount(), 0);
    EXPECT_TRUE(events.takeSync().empty());
}

TEST_F(WallTest, PagingAnnouncesAndNeverWraps)
{
    list->changeVideoWidgets(grid(1));
    for (int i = 1; i <= 3; ++i)
        list->playReal(camera(i));
    events.takeSync();
    struct Step {
        const char *op;
        std::string last;  // the last event, "" for none
        int index;
    };
    const std::vector<Step> steps = {
        {"prev", "pages(2,3)", 1}, {"prev", "pages(1,3)", 0}, {"prev", "", 0},
        {"next", "pages(2,3)", 1}, {"next", "pages(3,3)", 2}, {"next", "pages(3,3)", 2},
        {"loop", "pages(1,3)", 0}, {"switch2", "pages(3,3)", 2}, {"switch2", "", 2},
    };
    for (const Step &s : steps) {
        const std::string op = s.op;
        if (op == "prev")
            list->prevPage();
        else if (op == "next")
            list->nextPage();
        else if (op == "loop")
            EXPECT_TRUE(list->loopNextPage());
        else
            list->switchToPage(2);
        std::vector<std::string> got = events.takeSync();
        std::vector<std::string> pages;
        for (const auto &e : got)
            if (e.rfind("pages", 0) == 0)
                pages.push_back(e);
        EXPECT_EQ(pages.empty() ? std::string() : pages.back(), s.last) << op;
        EXPECT_EQ(list->currentPageIndex(), s.index) << op;
    }
}

TEST_F(WallTest, RelayoutKeepsTheSelectedCameraShownAndActive)
{
    list->changeVideoWidgets(grid(4));
    for (int i = 1; i <= 10; ++i)
        list->playReal(camera(i));
    ASSERT_EQ(list->pageCount(), 3);
    list->switchToPage(1);
    QWidget *selected = windows[1].get();
    VideoList::NodePtr chosen = list->getNode(selected);
    ASSERT_TRUE(chosen);
    events.takeSync();
    ASSERT_TRUE(list->changeVideoWidgets(grid(9)));
    list->resetPageLayout(true, selected);
    EXPECT_EQ(list->pageCount(), 2);
    EXPECT_EQ(list->currentPageIndex(), 0);
    EXPECT_EQ(events.takeSync().back(), "pages(1,2)");
    EXPECT_EQ(list->activeNode(), chosen);
    EXPECT_EQ(chosen->pageId(), 0);
    EXPECT_TRUE(chosen->isSubStream());
}

TEST_F(WallTest, CloseAllClosesEveryNodeAndRestartsAtPageZero)
{
    list->changeVideoWidgets(grid(4));
    for (int i = 1; i <= 6; ++i)
        list->playReal(camera(i));
    events.takeSync();
    list->closeAllPages(true);
    std::vector<std::string> got = events.takeSync();
    EXPECT_EQ(got.back(), "allPagesClosed");
    EXPECT_EQ(std::count(got.begin(), got.end(), "allClose(p0)"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "allClose(p1)"), 1);
    int closes = 0;
    for (const auto &e : got)
        closes += e.rfind("close(", 0) == 0 && e.find(",cam") != std::string::npos;
    EXPECT_EQ(closes, 6);
    EXPECT_EQ(list->pageCount(), 0);
    EXPECT_EQ(list->currentPageIndex(), 0);
    ASSERT_TRUE(waitUntil([&] { return devicesClosed(); }));
    // the page events removed nothing here (no front end); new pages number from 0 again
    list->closeAllPages(true);
    EXPECT_TRUE(events.takeSync().empty());  // no pages: "No pages need to close", no signal
    for (int i = 7; i <= 8; ++i)
        list->playReal(camera(i));
    EXPECT_EQ(list->currentPage()->id(), 0);
    EXPECT_EQ(events.takeSync().back(), "pages(1,1)");
}

TEST_F(WallTest, BatchPlacementShowsPageZero)
{
    list->changeVideoWidgets(grid(4));
    for (int i = 1; i <= 7; ++i)
        list->addNode(camera(i, i == 3 ? 2 : 1), true);  // camera 3 is offline
    list->playList(true);
    EXPECT_EQ(list->pageCount(), 2);
    EXPECT_EQ(list->currentPageIndex(), 0);
    std::vector<std::string> got = events.takeSync();
    EXPECT_EQ(got.back(), "pages(1,2)");
    // page 0 is shown: each of its four windows announces its opening
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &e) { return e.rfind("openBefore(p0", 0) == 0; }), 4);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &e) { return e.rfind("openBefore(p1", 0) == 0; }), 0);
    ASSERT_TRUE(waitUntil([&] { return events.errorCount() >= 4; }));
}

TEST_F(WallTest, EmptiedPageRemovalSkipsPagesGoneOrRefilled)
{
    list->changeVideoWidgets(grid(1));
    list->playReal(camera(1));
    list->playReal(camera(2));
    VideoList::PagePtr page0 = list->pageById(0);
    VideoList::PagePtr page1 = list->pageById(1);
    EXPECT_FALSE(list->removeEmptiedPage(page0));  // still holds its node
    list->switchToPage(0);
    list->close(windows[0].get());
    EXPECT_TRUE(list->removeEmptiedPage(page0));
    EXPECT_FALSE(list->removeEmptiedPage(page0));  // gone already
    list->renumberPages();
    EXPECT_EQ(page1->id(), 0);
    EXPECT_EQ(list->currentPageIndex(), 0);
    EXPECT_FALSE(list->removeEmptiedPage(VideoList::PagePtr()));
}

TEST_F(WallTest, PageCloseRaisesItsEventsInOrder)
{
    list->changeVideoWidgets(grid(4));
    list->playReal(camera(1));
    list->playReal(camera(2));
    events.takeSync();
    list->close(windows[0].get());
    EXPECT_EQ(events.takeSync(), (std::vector<std::string>{"audio(p0,w0,0)", "talk(p0,w0,0)", "rec(p0,w0,0)",
                                                           "closeBefore(p0,w0)", "close(p0,w0,cam1)",
                                                           "speed(p0,w0,1)"}));
    list->close(windows[1].get());
    EXPECT_EQ(events.takeSync().back(), "allClose(p0)");
    list->playReal(camera(3));  // window 0 is free again
    EXPECT_EQ(events.takeSync().front(), "openBefore(p0,w0)");
}

// --- Front end -------------------------------------------------------------------------------

class ManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static bool once = false;
        if (!once) {
            VideoManager::instance()->init();
            once = true;
        }
    }
    // n plain windows, kept in windows, handed to the manager as its layout.
    static QList<QWidget *> makeLayout(std::vector<std::unique_ptr<QWidget>> &windows, int n)
    {
        QList<QWidget *> grid;
        for (int i = 0; i < n; ++i) {
            windows.push_back(std::make_unique<QWidget>());
            grid << windows.back().get();
        }
        VideoManager::instance()->changeVideoLayout(grid, nullptr);
        return grid;
    }
    void TearDown() override
    {
        VideoManager::instance()->closeAll();
        EXPECT_TRUE(drainVideoQueue());
        StrevoManager::instance().setApi(MediaApi::real());
    }
    // The user's permissions, and the scripted library (reset) behind the gateway.
    static FakeMedia &fakeMedia(const char *authorities)
    {
        PermissionManager::instance()->parse("OLD", authorities);
        FakeMedia &fake = FakeMedia::get();
        fake.reset();
        StrevoManager::instance().setApi(FakeMedia::api());
        return fake;
    }
};

// Each page member of the front end, raised for the current page, emits its signal.
TEST_F(ManagerTest, PageMembersEmitTheirSignals)
{
    VideoManager *m = VideoManager::instance();
    VideoPage::VideoPageCallbackList c;
    m->onVideoPageCreate(c);
    QWidget w;
    const int cur = VideoList::instance()->currentPageIndex();
    struct Row {
        const char *signal;
        std::function<void(int page)> raise;
        int count;  // emissions of that signal for one raise
    };
    const std::vector<Row> rows = {
        {SIGNAL(videoError(QWidget *, int, int, int)), [&](int p) { c.onVideoError(p, &w, VideoTypeReal, VideoChildVideo, 7); }, 1},
        {SIGNAL(videoOpenBefore(QWidget *, QString)), [&](int p) { c.onVideoOpenBefore(p, &w, "t"); }, 1},
        {SIGNAL(videoOpened(QWidget *)), [&](int p) { c.onVideoOpen(p, &w, VideoTypeReal); }, 1},
        {SIGNAL(videoTypeChanged(QWidget *, int)), [&](int p) { c.onVideoOpen(p, &w, VideoTypeReal); }, 1},
        {SIGNAL(videoCloseBefore(QWidget *)), [&](int p) { c.onVideoCloseBefore(p, &w); }, 1},
        {SIGNAL(streamChanged(QWidget *, bool)), [&](int p) { c.onVideoCloseBefore(p, &w); }, 1},
        {SIGNAL(videoPlayerStatus(QWidget *, int, int)), [&](int p) { c.onVideoPlayerStatus(p, &w, 1, VideoTypeReal); }, 1},
        // a player's error is the stream's failure, never a state (2 is no "buffering")
        {SIGNAL(videoError(QWidget *, int, int, int)), [&](int p) { c.onVideoPlayerError(p, &w, VideoTypeReal, 100); }, 1},
        {SIGNAL(videoPlayerStatus(QWidget *, int, int)), [&](int p) { c.onVideoPlayerError(p, &w, VideoTypeReal, 2); }, 0},
        {SIGNAL(videoPlayerDuration(QWidget *, qlonglong, int)), [&](int p) { c.onVideoPlayerDuration(p, &w, 5, VideoTypeReal); }, 1},
        {SIGNAL(snapResult(QWidget *)), [&](int p) { c.onSnap(p, &w); }, 1},
        {SIGNAL(streamChanged(QWidget *, bool)), [&](int p) { c.onVideoStreamChange(p, &w, true); }, 1},
        {SIGNAL(audioStatus(QWidget *, bool)), [&](int p) { c.onAudio(p, &w, true); }, 1},
        {SIGNAL(recordChanged(QWidget *, QDate, QVector<TimeRange>, int)), [&](int p) { c.onVideoRecord(p, &w, QDate(), {}, 0); }, 1},
        {SIGNAL(speedChanged(QWidget *, float)), [&](int p) { c.onVideoSpeedChange(p, &w, 2.f); }, 1},
        {SIGNAL(videoSkip(QWidget *, int)), [&](int p) { c.onVideoSkipToNextFile(p, &w, 16); }, 1},
        {SIGNAL(videoPresetChange(QWidget *, QVector<PtzPreset>)), [&](int p) { c.onVideoPreset(p, &w, {}); }, 1},
        {SIGNAL(talkStatus(QWidget *, bool)), [&](int p) { c.onTalk(p, &w, true); }, 1},
        {SIGNAL(recordStatus(QWidget *, bool)), [&](int p) { c.onLocalRecordOpt(p, &w, true); }, 1},
        {SIGNAL(videoRecordDuration(QWidget *, qlonglong)), [&](int p) { c.onLocalRecordDuration(p, &w, 9); }, 1},
        {SIGNAL(videoPlaytime(QWidget *, QDateTime)), [&](int p) { c.onVideoPlayTime(p, &w, QDateTime()); }, 1},
        {SIGNAL(videoAnalyserData(QWidget *, VideoAnalyserData)), [&](int p) { c.onVideoAnalyserData(p, &w, {}); }, 1},
    };
    for (const Row &r : rows) {
        QSignalSpy spy(m, r.signal);
        r.raise(cur);       // the shown page: emitted
        r.raise(cur + 5);   // a page not shown: dropped
        EXPECT_EQ(spy.count(), r.count) << r.signal;
    }
    // close events pass for any page
    QSignalSpy closed(m, SIGNAL(videoClosed(QWidget *)));
    c.onVideoClose(cur + 5, &w, QString(), VideoTypeReal);
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(ManagerTest, GuiCallsReturnWhileALoginIsHeld)
{
    FakeMedia &fake = FakeMedia::get();
    fake.reset();
    Latch held;
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginLatch = &held;
    }
    StrevoManager::instance().setApi(FakeMedia::api());
    VideoManager *m = VideoManager::instance();
    std::vector<std::unique_ptr<QWidget>> windows;
    const QList<QWidget *> grid = makeLayout(windows, 4);
    EXPECT_TRUE(drainVideoQueue());
    auto tree = std::make_shared<DeviceTreeNode>(QStringLiteral("held#1"), DeviceNode::Channel);
    tree->setNode(cameraNode("SN-HELD", 1, "zq://x/SN-HELD", QStringLiteral("held#1")));
    QSignalSpy actived(m, SIGNAL(videoActived(QWidget *)));
    m->playReal(tree.get());
    ASSERT_TRUE(held.waitEntered());  // the node's login is inside the library now
    // the GUI thread reads and announces the wall, and posts, without waiting
    EXPECT_EQ(VideoList::instance()->pageCount(), 1);
    VideoList::instance()->announceCurrentPage();
    m->nextPage();
    m->selectVideoWindow(grid[0]);
    EXPECT_TRUE(drainVideoQueue());
    EXPECT_EQ(actived.count(), 1);
    held.open();
    m->closeAll();
    EXPECT_TRUE(drainVideoQueue());
    // The logout follows the login on the node's queue: once the session is gone the
    // login has left the latch, which may go now.
    ASSERT_TRUE(waitUntil([] { return StrevoManager::instance().sessionCount() == 0; }));
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginLatch = nullptr;
    }
    EXPECT_EQ(tree->node()->videoStatus(), DeviceNode::Closed);
}

TEST_F(ManagerTest, FindAndSelectReportTheWindowStatus)
{
    VideoManager *m = VideoManager::instance();
    std::vector<std::unique_ptr<QWidget>> windows;
    const QList<QWidget *> grid = makeLayout(windows, 9);  // a grid size of its own: the layout really changes
    auto onWall = std::make_shared<DeviceTreeNode>(QStringLiteral("find#1"), DeviceNode::Channel);
    onWall->setNode(failingCamera(71));
    auto elsewhere = std::make_shared<DeviceTreeNode>(QStringLiteral("find#2"), DeviceNode::Channel);
    elsewhere->setNode(failingCamera(72));
    m->playReal(onWall.get());
    ASSERT_TRUE(drainVideoQueue());

    QSignalSpy status(m, SIGNAL(videoStatusChanged(QWidget *, VideoWidgetStatus)));
    QSignalSpy records(m, SIGNAL(recordChanged(QWidget *, QDate, QVector<TimeRange>, int)));
    m->findVideoWindow(elsewhere.get());  // not on the wall: the empty status for no window
    m->selectVideoWindow(grid[0]);
    m->selectVideoWindow(grid[5]);        // a window without a camera
    m->findVideoWindow(onWall.get());
    ASSERT_TRUE(drainVideoQueue());
    ASSERT_EQ(status.count(), 4);
    auto statusOf = [&](int i) { return status.at(i).at(1).value<VideoWidgetStatus>(); };
    EXPECT_EQ(status.at(0).at(0).value<QWidget *>(), nullptr);
    EXPECT_TRUE(statusOf(0).id.isEmpty());
    EXPECT_EQ(statusOf(0).videoType, 0);
    EXPECT_EQ(status.at(1).at(0).value<QWidget *>(), grid[0]);
    EXPECT_EQ(statusOf(1).id, QStringLiteral("cam71"));
    EXPECT_EQ(statusOf(1).videoType, 1);
    EXPECT_TRUE(statusOf(2).id.isEmpty());
    EXPECT_EQ(status.at(3).at(0).value<QWidget *>(), grid[0]);
    ASSERT_EQ(records.count(), 2);  // the two empty statuses
    EXPECT_EQ(records.at(0).at(1).toDate(), QDate::currentDate());
    EXPECT_EQ(VideoList::instance()->activeNode()->id(), QStringLiteral("cam71"));
}

// Sixteen windows opened and closed in a loop while frames keep coming: no frame reaches
// a window after its close.
TEST_F(ManagerTest, SixteenWindowsOpenAndCloseUnderFrames)
{
    FakeMedia &fake = FakeMedia::get();
    fake.reset();
    StrevoManager::instance().setApi(FakeMedia::api());
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    QList<QWidget *> grid;
    for (int i = 0; i < 16; ++i) {
        sinks.push_back(std::make_unique<RecordingSink>());
        grid << sinks.back().get();
    }
    VideoList list;
    list.changeVideoWidgets(grid);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<uint8_t> buffer(16 * 16 * 3 / 2);
    std::thread feeder([&] {
        uint64_t pts = 0;
        const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
        while (!stop) {
            const AVRealFrame f = pictureFrame(buffer, 16, 16, ++pts);
            for (unsigned h = 100; h < 100 + 16 * 4 * 4 + 64; ++h)
                cbs.frame(h, &f, nullptr);
            ++rounds;
        }
    });
    for (int round = 0; round < 4; ++round) {
        std::vector<std::shared_ptr<DeviceNode>> cams;
        for (int i = 0; i < 16; ++i) {
            cams.push_back(cameraNode("SN16-" + std::to_string(i), 1, "zq://x/SN16-" + std::to_string(i),
                                      QStringLiteral("r%1c%2").arg(round).arg(i)));
            list.playReal(cams.back());
        }
        ASSERT_TRUE(waitUntil([&] {
            for (auto &s : sinks)
                if (s->pictureCount() == 0)
                    return false;
            return true;
        }));
        list.closeAllPages(false);
        ASSERT_TRUE(waitUntil([&] {
            for (auto &c : cams)
                if (c->videoStatus() != DeviceNode::Closed)
                    return false;
            return true;
        }));
        std::vector<int> after;
        for (auto &s : sinks)
            after.push_back(s->pictureCount());
        // the feeder runs on over every handle: a closed node hands nothing more
        const int seen = rounds;
        ASSERT_TRUE(waitUntil([&] { return rounds >= seen + 3; }));
        for (size_t i = 0; i < sinks.size(); ++i)
            EXPECT_EQ(sinks[i]->pictureCount(), after[i]);
        for (auto &s : sinks) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->pictures = 0;
        }
    }
    stop = true;
    feeder.join();
}

// The tile hears its player from the start of the open, through the whole engine: a state
// reported while the stream opens ends the spinner, an error shows in the error line; and
// a tile whose picture is on screen, whose player never said it plays, keeps no "ready"
// text when full screen, Esc or the HD button raise "opened" again.
TEST_F(ManagerTest, TheTileHearsItsPlayerFromTheStartOfTheOpen)
{
    FakeMedia &fake = fakeMedia("real_time_video");
    VideoManager *m = VideoManager::instance();
    VideoWindow tile;
    tile.setObjectName(QStringLiteral("tile"));
    tile.resize(320, 180);
    tile.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
    m->changeVideoLayout({&tile}, nullptr);
    ASSERT_TRUE(drainVideoQueue());
    Loading *spinner = tile.getCanvas()->loadingWidget();
    auto *errorLine = tile.findChild<QLabel *>(QStringLiteral("errorLabel"));
    ASSERT_NE(errorLine, nullptr);
    using Report = std::function<void(unsigned, const StrevoPlayerCallbacks *, void *)>;
    auto play = [&](const QString &id, const Report &during) {
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.duringOpen = during;
        }
        auto camera = std::make_shared<DeviceTreeNode>(id, DeviceNode::Channel);
        camera->setNode(cameraNode(id.toStdString(), 1, "zq://x/" + id.toStdString(), id));
        m->playReal(camera.get());
        EXPECT_TRUE(drainVideoQueue());
        return VideoList::instance()->findHistoryNode(id);
    };
    auto closeTile = [&] {
        m->closeAll();
        EXPECT_TRUE(drainVideoQueue());
        EXPECT_TRUE(waitUntil([&] { return !tile.isPlaying() && tile.getRenderWidget() == nullptr; }));
    };

    struct Case {
        const char *name;
        Report during;
        std::function<bool()> shows;  // what the tile ends with
    };
    const std::vector<Case> cases = {
        {"playing",
         [](unsigned h, const StrevoPlayerCallbacks *cbs, void *user) { cbs->state(h, 1, user); },
         [&] { return tile.isPlaying() && !spinner->isRunning() && errorLine->text().isEmpty(); }},
        {"an error",
         [](unsigned h, const StrevoPlayerCallbacks *cbs, void *user) {
             std::thread([=] { cbs->error(h, 101, user); }).join();
         },
         [&] {
             return tile.isPlaying() && !tile.isOpened() && !spinner->isRunning() &&
                    errorLine->text() == SdkErrorText::instance().text(101);
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        VideoList::NodePtr node = play(QStringLiteral("during#%1").arg(n++), c.during);
        ASSERT_TRUE(node) << c.name;
        EXPECT_TRUE(waitUntil(c.shows)) << c.name << ": " << spinner->loadingText().toStdString();
        closeTile();
    }

    // No word from the player at all: the first picture drawn ends the "ready" text; then
    // each step raises "opened" for the tile again, with the stream unchanged (full screen
    // and Esc on a one-tile wall keep the main stream) or switched (HD).
    VideoList::NodePtr node = play(QStringLiteral("silent#1"), nullptr);
    ASSERT_TRUE(node);
    std::vector<uint8_t> picture(64 * 36 * 3 / 2, 128);
    uint64_t pts = 0;
    auto pictureOnScreen = [&] {
        const AVRealFrame f = pictureFrame(picture, 64, 36, ++pts);
        StrevoManager::playerCallbacks().frame(node->playHandle(), &f, nullptr);
        NativeOpenGLWidget *render = tile.getRenderWidget();
        return render && render->counters().drawn >= 1 && !spinner->isRunning();
    };
    ASSERT_TRUE(waitUntil(pictureOnScreen));
    struct Step {
        const char *name;
        bool toggle, sub;
    };
    const Step steps[] = {{"full screen", false, false}, {"Esc", false, false}, {"HD", true, true}};
    for (const Step &step : steps) {
        // The page raises "opened" on the video queue before it keeps or switches the
        // stream; the tile hears it with the next events.
        m->changeStream(&tile, step.toggle, step.sub);
        ASSERT_TRUE(drainVideoQueue()) << step.name;
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_FALSE(spinner->isRunning()) << step.name << ": " << spinner->loadingText().toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return node->isSubStream() && node->hasVideo(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(spinner->isRunning()) << spinner->loadingText().toStdString();
    closeTile();
}

TEST(VideoWindowTest, TakesPicturesOnlyWhileOpenedAndShown)
{
    VideoWindow window;
    window.resize(160, 90);
    std::vector<char> picture(16 * 16 * 3 / 2, 100);
    EXPECT_FALSE(window.inputVideo(picture.data(), picture.size(), 16, 16));  // not opened, hidden
    emit VideoManager::instance()->videoOpened(&window);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isOpened());
    EXPECT_FALSE(window.inputVideo(picture.data(), picture.size(), 16, 16));  // hidden
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    EXPECT_TRUE(window.inputVideo(picture.data(), picture.size(), 16, 16));
    EXPECT_TRUE(window.inputVideo(picture.data(), picture.size(), 16, 16));
    EXPECT_EQ(window.copies(), 2u);
    // two copies, one queued repaint
    ASSERT_TRUE(waitUntil([&] { return window.repaints() >= 1; }));
    QCoreApplication::processEvents();
    const uint64_t repaints = window.repaints();
    EXPECT_TRUE(window.inputVideo(picture.data(), picture.size(), 5, 3));  // odd size: rounded-up planes
    std::vector<uint8_t> last;
    int w = 0, h = 0;
    ASSERT_TRUE(window.lastPicture(last, w, h));
    EXPECT_EQ(last.size(), 15u + 2 * 3 * 2);
    ASSERT_TRUE(waitUntil([&] { return window.repaints() > repaints; }));
    emit VideoManager::instance()->videoCloseBefore(&window);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.inputVideo(picture.data(), picture.size(), 16, 16));
    window.inputAudio(picture.data(), 320, 8000, 16, 1);
    EXPECT_EQ(window.audioBlocks(), 1u);
}


// A window closed while talking (no closeTalk) stops its share of the capture; a camera
// opened onto a synchronised playback page joins the playback at its time.
TEST_F(ManagerTest, TalkCaptureEndsWithTheWindowAndNewCamerasJoinASyncPlayback)
{
    fakeMedia("real_time_video,videotape_manager,voice_intercom");
    VideoManager *m = VideoManager::instance();
    std::vector<std::unique_ptr<QWidget>> windows;
    const QList<QWidget *> grid = makeLayout(windows, 4);
    auto first = std::make_shared<DeviceTreeNode>(QStringLiteral("talk#1"), DeviceNode::Channel);
    first->setNode(cameraNode("SN-TALK", 1, "zq://x/SN-TALK", QStringLiteral("talk#1")));
    m->playReal(first.get());
    ASSERT_TRUE(drainVideoQueue());

    SDLAudioRecorder &rec = SDLAudioRecorder::instance();
    const int users = rec.userCount();
    m->openTalk(grid[0]);
    ASSERT_TRUE(drainVideoQueue());
    EXPECT_EQ(rec.userCount(), users + 1);
    m->closeVideo(grid[0]);
    ASSERT_TRUE(drainVideoQueue());
    EXPECT_TRUE(waitUntil([&] { return rec.userCount() == users; }));

    // synchronised playback on the page, then a new camera
    m->setSyncFlag(true);
    auto second = std::make_shared<DeviceTreeNode>(QStringLiteral("sync#1"), DeviceNode::Channel);
    second->setNode(cameraNode("SN-SYNC1", 1, "zq://x/SN-SYNC1", QStringLiteral("sync#1")));
    m->playReal(second.get());
    ASSERT_TRUE(drainVideoQueue());
    VideoList::NodePtr playing = VideoList::instance()->findHistoryNode(QStringLiteral("sync#1"));
    ASSERT_TRUE(playing);
    // The operator selects the tile: it becomes the active one whatever the closed
    // camera's node (released on its own thread) left behind.
    m->selectVideoWindow(playing->getWindow());
    ASSERT_TRUE(drainVideoQueue());
    const QDateTime at(QDate(2024, 3, 1), QTime(10, 5, 0));
    m->playBack(at, playing->getWindow());
    ASSERT_TRUE(drainVideoQueue());
    EXPECT_EQ(playing->videoType(), VideoTypePlayback);
    auto third = std::make_shared<DeviceTreeNode>(QStringLiteral("sync#2"), DeviceNode::Channel);
    third->setNode(cameraNode("SN-SYNC2", 1, "zq://x/SN-SYNC2", QStringLiteral("sync#2")));
    m->playReal(third.get());
    ASSERT_TRUE(drainVideoQueue());
    VideoList::NodePtr joined = VideoList::instance()->findHistoryNode(QStringLiteral("sync#2"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->videoType(), VideoTypePlayback);
    EXPECT_TRUE(joined->isSync());
    m->setSyncFlag(false);
}

bool hasLine(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line + "\n") != lines.end();
}

// Talk makes the window's node the active one, and a window without a node leaves none
// active: the captured voice must not go on to the camera that was active before.
TEST_F(WallTest, TalkMakesTheWindowsNodeActiveOrNone)
{
    list->changeVideoWidgets(grid(4));
    list->playReal(camera(1));
    list->playReal(camera(2));
    struct Row {
        int window;
        const char *active;  // id of the active node afterwards, "" for none
    };
    const Row rows[] = {{1, "cam2"}, {3, ""}, {0, "cam1"}, {2, ""}};
    for (const Row &r : rows) {
        list->setActiveNode(list->getNode(windows[1].get()));
        list->openTalk(windows[r.window].get());
        const VideoList::NodePtr active = list->activeNode();
        EXPECT_EQ(active ? active->id().toStdString() : std::string(), r.active) << "window " << r.window;
        list->closeTalk(windows[r.window].get());
    }
}

// The removal of an emptied page that is gone by then corrects nothing but says so.
TEST_F(WallTest, EmptiedPageRemovalWarnsWhenThePageIsGone)
{
    LogCapture::instance();
    list->changeVideoWidgets(grid(1));
    list->playReal(camera(1));
    list->playReal(camera(2));
    VideoList::PagePtr page0 = list->pageById(0);
    VideoList::PagePtr page1 = list->pageById(1);
    list->switchToPage(0);
    list->close(windows[0].get());
    ASSERT_TRUE(list->removeEmptiedPage(page0));
    list->renumberPages();
    EXPECT_TRUE(hasLine(LogCapture::during([&] { EXPECT_FALSE(list->removeEmptiedPage(page0)); }),
                        "[warning] Page id: 0 not found"));
    list->closeAllPages(false);
    EXPECT_TRUE(hasLine(LogCapture::during([&] { EXPECT_FALSE(list->removeEmptiedPage(page1)); }),
                        "[warning] Page is empty, old page id: 0"));
    EXPECT_EQ(list->currentPageIndex(), 0);
}

// A download the wall cannot start is refused with an error line.
TEST_F(ManagerTest, DownloadRefusalsAreErrors)
{
    LogCapture::instance();
    VideoManager *m = VideoManager::instance();
    std::vector<std::unique_ptr<QWidget>> windows;
    const QList<QWidget *> grid = makeLayout(windows, 16);
    auto tree = std::make_shared<DeviceTreeNode>(QStringLiteral("dl#1"), DeviceNode::Channel);
    tree->setNode(failingCamera(81));
    m->playReal(tree.get());
    ASSERT_TRUE(drainVideoQueue());
    ASSERT_TRUE(VideoList::instance()->getNode(grid[0]));
    struct Row {
        QWidget *window;
        const char *line;
    };
    const Row rows[] = {
        {grid[5], "[error] VideoManager::download: video is null"},
        {grid[0], "[error] VideoManager::download: video is not opened"},  // its login failed
    };
    const QDateTime end = QDateTime::currentDateTime();
    for (const Row &r : rows) {
        const std::vector<std::string> lines = LogCapture::during([&] {
            m->download(r.window, end.addSecs(-60), end);
            ASSERT_TRUE(drainVideoQueue());
        });
        EXPECT_TRUE(hasLine(lines, r.line)) << r.line;
    }
}

} // namespace
