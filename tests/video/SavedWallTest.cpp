// The saved wall replayed after a real sign-in (platform and device simulators in-process,
// demo fixture): an entry the wall cannot show (a recorder itself, not one of its
// channels) is logged with the reason and leaves no device login behind, while the
// cameras beside it open.
#include "halvex/core/Runtime.h"
#include "halvex/core/Setting.h"
#include "halvex/platform/LoginManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/platform/User.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/LogCapture.h"
#include "tests/video/AppTest.h"
#include "tests/video/VideoTestUtil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(SavedWall, EntryThatCannotBeShownIsLoggedAndHoldsNoLogin)
{
    LogCapture &log = LogCapture::instance();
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
    StrevoManager::instance().init();
    VideoManager *video = VideoManager::instance();
    video->init();

    std::atomic<bool> jumped{false}, failed{false};
    QObject::connect(LoginManager::instance(), &LoginManager::jump, [&] { jumped = true; });
    QObject::connect(LoginManager::instance(), &LoginManager::loginErr, [&](int, QString) { failed = true; });
    LoginManager::instance()->login(QStringLiteral("demo"), QStringLiteral("admin"), QStringLiteral("Admin@123"));
    ASSERT_TRUE(waitUntil([&] { return jumped || failed; }));
    ASSERT_TRUE(jumped.load());

    // The saved wall: the recorder of store s-301 itself, then a camera of store s-101.
    Setting::instance().setSaveVideoList(true);
    const QString path = User::instance()->configDir() + QStringLiteral("videolist.json");
    ASSERT_TRUE(writeFile(path,
                          R"({"grid":4,"videoList":[)"
                          R"({"fullName":"王府井_王府井录像机","id":"n-3000","sid":"s-301","type":5},)"
                          R"({"fullName":"一店_收银台","id":"d-1001","sid":"s-101","type":6}]})",
                          QIODevice::WriteOnly | QIODevice::Truncate));
    VideoList::instance()->loadVideoLayout();
    ASSERT_EQ(VideoList::instance()->savedKeys(), (QStringList{"n-3000", "d-1001"}));

    std::vector<std::unique_ptr<RecordingSink>> sinks;
    QList<QWidget *> grid;
    for (int i = 0; i < 4; ++i) {
        sinks.push_back(std::make_unique<RecordingSink>());
        grid << sinks.back().get();
    }
    video->changeVideoLayout(grid, nullptr);

    // The directory, as the first store list after sign-in brings it.
    std::atomic<bool> loaded{false};
    QObject::connect(StoreManager::instance(), &StoreManager::storeLoad, [&](DeviceTreeNodePtr) { loaded = true; });
    ASSERT_TRUE(StoreManager::instance()->refresh());
    ASSERT_TRUE(waitUntil([&] { return loaded.load(); }));

    log.start();
    video->loadHistoryVideoListIfNeed();
    ASSERT_TRUE(drainVideoQueue());

    // The camera opens; the recorder gets no window and no login, and the log says why.
    ASSERT_TRUE(waitUntil([&] { return sinks[0]->pictureCount() > 0; }));
    EXPECT_FALSE(VideoList::instance()->findHistoryNode(QStringLiteral("n-3000")));
    EXPECT_TRUE(VideoList::instance()->findHistoryNode(QStringLiteral("d-1001")));
    EXPECT_EQ(sinks[1]->pictureCount(), 0);
    bool explained = false;
    for (const std::string &line : log.stop())
        explained = explained || (line.rfind("[warning] ", 0) == 0 && line.find("n-3000") != std::string::npos &&
                                  line.find("not reopened") != std::string::npos);
    EXPECT_TRUE(explained);
    EXPECT_EQ(devices.linkCount("NVR3000"), 0);
    EXPECT_EQ(StrevoManager::instance().sessionCount(), 1u);

    std::vector<std::weak_ptr<VideoNode>> nodes;
    VideoList::instance()->forEachHistoryNode([&nodes](const VideoList::NodePtr &n) { nodes.push_back(n); });
    video->closeAll();
    ASSERT_TRUE(drainVideoQueue());
    EXPECT_TRUE(waitUntil([] { return StrevoManager::instance().sessionCount() == 0; }));
    EXPECT_TRUE(waitUntil([&nodes] {
        return std::all_of(nodes.begin(), nodes.end(), [](const std::weak_ptr<VideoNode> &n) { return n.expired(); });
    }));
    StrevoManager::instance().cleanup();
    platform.stop();
    devices.stop();
}

} // namespace

int main(int argc, char **argv) { return runAppTests(argc, argv); }
