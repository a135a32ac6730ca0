// The video engine end to end, headless: the platform and device simulators in-process
// (demo fixture), sign-in as admin, the store tree, four cameras live on a 4-window wall
// with time-marked pictures, a fifth on a new page, a dropped device recovering by
// itself, close all, and the quit through Exit.
#include "halvex/core/Exit.h"
#include "halvex/platform/LoginManager.h"
#include "halvex/platform/MFAManager.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/VideoWindow.h"
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/LogCapture.h"
#include "tests/video/AppTest.h"
#include "tests/video/VideoTestUtil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The log sink joins the logger before main() starts any thread (tests/LogCapture.h).
const bool kLogCaptureJoined = (LogCapture::instance(), true);

// The gateway's log lines of one device's logins that begin with `what` ("login success",
// "login fail").
int loginLines(const std::vector<std::string> &lines, const std::string &sn, const std::string &what)
{
    const std::string prefix = "SN: " + sn + " " + what;
    int n = 0;
    for (const std::string &line : lines)
        n += line.find(prefix) != std::string::npos ? 1 : 0;
    return n;
}

// The time mark of the window's last picture; 0 without one.
uint64_t windowMark(const VideoWindow &w)
{
    std::vector<uint8_t> picture;
    int width = 0, height = 0;
    uint64_t mark = 0;
    if (!w.lastPicture(picture, width, height) || width < 64)
        return 0;
    return devsim::readTimeMark(picture.data(), width, width, height, &mark) ? mark : 0;
}

uint64_t nowMs()
{
    return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

void collectCameras(const TreeNode::Ptr &node, std::vector<std::shared_ptr<DeviceTreeNode>> &out)
{
    for (const auto &child : node->children()) {
        auto tree = std::dynamic_pointer_cast<DeviceTreeNode>(child);
        if (tree && tree->node() && tree->node()->type() == DeviceNode::Device && tree->node()->online() == 1 &&
            !tree->node()->data()->playUrl.isEmpty())
            out.push_back(tree);
        collectCameras(child, out);
    }
}

TEST(EndToEnd, WallFromSignInToQuit)
{
    // The gateway's logins as it logs them, from before the first one.
    LogCapture::instance().start();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    sim::SimFixture fixture;
    ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
    devsim::DeviceServer devices(fixture);
    ASSERT_TRUE(devices.start("127.0.0.1", 0));
    fixture.setRelay(QStringLiteral("127.0.0.1"), devices.port());
    sim::PlatformServer platform(fixture);
    ASSERT_TRUE(platform.start());
    ASSERT_TRUE(usePlatform(platform, dir));

    // What App::init does for the engine.
    StrevoManager::instance().init();
    VideoManager *video = VideoManager::instance();
    Exit::instance()->init(LoginManager::instance());
    Exit::instance()->addComponent(video);
    video->init();

    // Sign in.
    std::atomic<bool> jumped{false}, failed{false}, loggedOut{false};
    QObject::connect(LoginManager::instance(), &LoginManager::jump, [&] { jumped = true; });
    QObject::connect(LoginManager::instance(), &LoginManager::loginErr, [&](int, QString) { failed = true; });
    QObject::connect(LoginManager::instance(), &LoginManager::logoutOk, [&] { loggedOut = true; });
    LoginManager::instance()->login(QStringLiteral("demo"), QStringLiteral("admin"), QStringLiteral("Admin@123"));
    ASSERT_TRUE(waitUntil([&] { return jumped || failed; }));
    ASSERT_TRUE(jumped.load());

    // The wall: four windows.
    QWidget panel;
    std::vector<VideoWindow *> windows;
    QList<QWidget *> grid;
    for (int i = 0; i < 4; ++i) {
        windows.push_back(new VideoWindow(&panel));
        windows.back()->setGeometry((i % 2) * 330, (i / 2) * 190, 320, 180);
        grid << windows.back();
    }
    panel.resize(660, 380);
    panel.show();
    std::mutex m;
    std::vector<std::pair<int, int>> pageNumbers;
    std::map<QWidget *, int> closed;
    QObject::connect(VideoList::instance(), &VideoList::pageNumberChanged, [&](int id, int total) {
        std::lock_guard<std::mutex> lock(m);
        pageNumbers.emplace_back(id, total);
    });
    QObject::connect(video, &VideoManager::videoClosed, [&](QWidget *w) {
        std::lock_guard<std::mutex> lock(m);
        ++closed[w];
    });
    video->changeVideoLayout(grid, nullptr);

    // The store tree.
    DeviceTreeNodePtr root;
    QObject::connect(StoreManager::instance(), &StoreManager::storeLoad, [&](DeviceTreeNodePtr tree) {
        std::lock_guard<std::mutex> lock(m);
        root = tree;
    });
    ASSERT_TRUE(StoreManager::instance()->refresh());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return root != nullptr;
    }));
    std::vector<std::shared_ptr<DeviceTreeNode>> cameras;
    collectCameras(root, cameras);
    ASSERT_GE(cameras.size(), 5u);

    // Four cameras, four windows with pictures of now.
    const uint64_t start = nowMs();
    for (int i = 0; i < 4; ++i)
        video->playReal(cameras[i].get());
    for (VideoWindow *w : windows)
        EXPECT_TRUE(waitUntil([&] { return windowMark(*w) >= start; })) << w;
    // HALVEX_VIDEO_SHOT=file.png keeps a picture of the wall for a look.
    if (qEnvironmentVariableIsSet("HALVEX_VIDEO_SHOT")) {
        QCoreApplication::processEvents();
        panel.grab().save(qEnvironmentVariable("HALVEX_VIDEO_SHOT"));
    }

    // A fifth: page 1, and page 0's streams close.
    const uint64_t fifth = nowMs();
    video->playReal(cameras[4].get());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !pageNumbers.empty() && pageNumbers.back() == std::make_pair(2, 2);
    }));
    ASSERT_TRUE(waitUntil([&] {
        bool open = false;
        if (auto page0 = VideoList::instance()->pageById(0))
            page0->forEachNode([&](QWidget *, const VideoList::NodePtr &n) {
                open = open || n->hasVideo();
                return true;
            });
        return !open;
    }));
    ASSERT_TRUE(waitUntil([&] { return windowMark(*windows[0]) > fifth; }));

    // The fifth camera's device drops every link: pictures come back by themselves.
    const std::string dropped = cameras[4]->node()->deviceSn().toStdString();
    devices.dropLinks(dropped);
    const uint64_t drop = nowMs();
    EXPECT_TRUE(waitUntil([&] { return windowMark(*windows[0]) > drop + 500; }, 30000));

    // Close all: every window hears videoClosed, every device is logged out once.
    video->closeAll();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (auto &c : closed)
            n += c.second;
        return n >= 5;
    }));
    for (int i = 0; i < 5; ++i) {
        auto device = cameras[i]->node();
        const std::string sn = device->deviceSn().toStdString();
        EXPECT_TRUE(waitUntil([&] { return devices.linkCount(sn) == 0; })) << sn;
        EXPECT_EQ(device->videoStatus(), DeviceNode::Closed) << sn;
        if (sn != dropped) {
            // One login per device, shared by its windows and kept to the close. The
            // gateway's login waits for the device's answer for the program's 5 s (not
            // scaled: the login block carries it); under a sanitizer on a loaded machine
            // an answer can come later, the attempt fails and the next open logs in again,
            // as it should. Such a failed attempt may have reached the device, but the
            // device must not see more logins than the gateway made.
            const std::vector<std::string> lines = LogCapture::instance().lines();
            const int failed = loginLines(lines, sn, "login fail");
            EXPECT_EQ(loginLines(lines, sn, "login success"), 1) << sn;
            EXPECT_GE(devices.loginCount(sn), 1) << sn;
            EXPECT_LE(devices.loginCount(sn), 1 + failed) << sn;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        for (VideoWindow *w : windows)
            EXPECT_GE(closed[w], 1) << w;
    }
    EXPECT_TRUE(waitUntil([] { return StrevoManager::instance().sessionCount() == 0; }));

    // Quit through Exit: the video front end stops, then the login.
    Exit::instance()->exit(false);
    ASSERT_TRUE(waitUntil([&] { return loggedOut.load(); }));
    EXPECT_TRUE(video->isQuitting());
    EXPECT_EQ(VideoList::instance()->pageCount(), 0);
    EXPECT_EQ(StrevoManager::instance().sessionCount(), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(devices.linkCount(cameras[i]->node()->deviceSn().toStdString()), 0);

    StrevoManager::instance().cleanup();
    platform.stop();
    devices.stop();
    LogCapture::instance().stop();
}

} // namespace

int main(int argc, char **argv) { return runAppTests(argc, argv); }
