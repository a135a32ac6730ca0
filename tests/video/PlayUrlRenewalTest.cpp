// Windows that play for longer than their play URLs live, then lose the device link: the
// link's reconnect logs in with the URL the login was made with, which the device refuses
// once it has expired. Both simulators in-process (demo fixture) with a short token
// lifetime, so the URLs the platform hands out expire within seconds; the play URLs are
// refreshed through the real platform client.
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/LoginManager.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/video/SdkCodeKinds.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/video/VideoNode.h"
#include "halvex/widgets/VideoWindow.h"
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/LogCapture.h"
#include "tests/TimingClaims.h"
#include "tests/video/AppTest.h"
#include "tests/video/VideoTestUtil.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;

// The platform's access tokens, and with them the play URLs, live this long: seconds,
// stretched by the wait scale. A token that dies while its own request is under way
// (under a sanitizer on a loaded machine a request took over 2 s) fails the refresh the
// case is about.
int lifetimeSec()
{
    static const int sec = int(std::ceil(4 * halvextest::waitScale()));
    return sec;
}

void collectDevices(const TreeNode::Ptr &node, std::map<std::string, std::shared_ptr<DeviceTreeNode>> &out)
{
    for (const auto &child : node->children()) {
        auto tree = std::dynamic_pointer_cast<DeviceTreeNode>(child);
        if (tree && tree->node() && tree->node()->type() == DeviceNode::Device)
            out[tree->node()->deviceSn().toStdString()] = tree;
        collectDevices(child, out);
    }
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

// When a play URL expires (seconds since the epoch); 0 when it names no expiry.
int64_t urlExpiry(const std::shared_ptr<DeviceNode> &device)
{
    if (!device)
        return 0;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("[?&]expires=(\\d+)")).match(device->data()->playUrl);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

// One window of the wall: its node, its pictures and its page events.
struct Tile {
    std::shared_ptr<VideoNode> node;
    RecordingSink sink;
    EventLog errors;   // "part:code"
    EventLog records;  // "yyyy-MM-dd:code:count"
};

class PlayUrlRenewalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogCapture::instance();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
        fixture.setTokenLifetimeSec(lifetimeSec());
        devices = std::make_unique<devsim::DeviceServer>(fixture);
        ASSERT_TRUE(devices->start("127.0.0.1", 0));
        fixture.setRelay(QStringLiteral("127.0.0.1"), devices->port());
        platform = std::make_unique<sim::PlatformServer>(fixture);
        ASSERT_TRUE(platform->start());
        ASSERT_TRUE(usePlatform(*platform, dir));
        StrevoManager::instance().init();
        // The program's refresh through the platform client, counted. (A request the
        // platform refuses for an access token that has just expired is repeated by the
        // client with the renewed token: one refresh, two requests.)
        VideoNode::setPlayUrlRefresher([this](const QString &sn, int channel, const auto &fn) {
            {
                std::lock_guard<std::mutex> lock(refreshMutex);
                ++refreshed[sn.toStdString()];
            }
            DeviceManager::instance().updateDeviceInfo(sn, channel, fn, true);
        });

        // Sign-in and the directory; the connections end with the test's set-up (their
        // lambdas hold its locals).
        QObject scope;
        std::atomic<bool> jumped{false}, failed{false};
        QObject::connect(LoginManager::instance(), &LoginManager::jump, &scope, [&] { jumped = true; });
        QObject::connect(LoginManager::instance(), &LoginManager::loginErr, &scope,
                         [&](int, QString) { failed = true; });
        LoginManager::instance()->login(QStringLiteral("demo"), QStringLiteral("admin"),
                                        QStringLiteral("Admin@123"));
        ASSERT_TRUE(waitUntil([&] { return jumped || failed; }));
        ASSERT_TRUE(jumped.load());

        std::mutex m;
        DeviceTreeNodePtr root;
        QObject::connect(StoreManager::instance(), &StoreManager::storeLoad, &scope, [&](DeviceTreeNodePtr tree) {
            std::lock_guard<std::mutex> lock(m);
            root = tree;
        });
        ASSERT_TRUE(StoreManager::instance()->refresh());
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return root != nullptr;
        }));
        std::lock_guard<std::mutex> lock(m);
        collectDevices(root, trees);
        for (const auto &tree : trees)
            cameras[tree.first] = tree.second->node();
    }
    void TearDown() override
    {
        for (auto &tile : tiles) {
            std::atomic<bool> closed{false};
            tile->node->unbindWindow();
            tile->node->close([&closed] { closed = true; });
            EXPECT_TRUE(waitUntil([&] { return closed.load(); }));
        }
        tiles.clear();
        VideoNode::setPlayUrlRefresher(nullptr);
        StrevoManager::instance().cleanup();
        if (platform)
            platform->stop();
        if (devices)
            devices->stop();
    }

    // A window on camera sn of the directory, opened live or played back from yesterday
    // 10:10 (every camera used here records then); waits for its first pictures.
    Tile &open(const std::string &sn, bool playback)
    {
        tiles.push_back(std::make_unique<Tile>());
        Tile &tile = *tiles.back();
        tile.node = std::make_shared<VideoNode>();
        tile.node->initialize(cameras[sn]);
        tile.node->setOpenTimeout(halvextest::scaledMs(5000));
        tile.sink.bind(tile.node);
        tile.node->setErrorCallback([&tile](QWidget *, VideoType, VideoChildType part, int code) {
            tile.errors.add(std::to_string(part) + ":" + std::to_string(code));
        });
        tile.node->setRecordCallback([&tile](QWidget *, const QDate &day, const QVector<TimeRange> &r, int code) {
            tile.records.add(day.toString(Qt::ISODate).toStdString() + ":" + std::to_string(code) + ":" +
                             std::to_string(r.size()));
        });
        if (playback)
            tile.node->changeBackTime(QDateTime(QDate::currentDate().addDays(-1), QTime(10, 10, 0)));
        else
            tile.node->playReal(true);
        EXPECT_TRUE(waitUntil([&tile] { return tile.sink.pictureCount() > 2; })) << sn;
        return tile;
    }
    // Play-URL refreshes the windows asked the platform for, device sn's.
    int refreshes(const std::string &sn)
    {
        std::lock_guard<std::mutex> lock(refreshMutex);
        return refreshed[sn];
    }
    static int count(EventLog &log, const std::string &event)
    {
        const std::vector<std::string> all = log.all();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }
    // Runs a marker through the node's queue and waits for it: what the node had queued
    // before has run.
    static bool drain(VideoNode &node)
    {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        node.postAsync([ran] { *ran = true; });
        return waitUntil([ran] { return ran->load(); });
    }

    QTemporaryDir dir;
    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> devices;
    std::unique_ptr<sim::PlatformServer> platform;
    std::map<std::string, std::shared_ptr<DeviceTreeNode>> trees;
    std::map<std::string, std::shared_ptr<DeviceNode>> cameras;
    std::vector<std::unique_ptr<Tile>> tiles;
    std::mutex refreshMutex;
    std::map<std::string, int> refreshed;  // guarded by refreshMutex
};

// A wall watched past its play URLs' expiry, then one device's link dropped at a time:
// every window whose login the device refused fetches a fresh play URL from the platform
// (one request per window), logs in again and plays by itself, whether it played live or
// back, through the camera's own login or the recorder's, or only asked the recorder for
// its records. A fresh URL the device refuses again is told with the refusal's own code,
// after that one refresh, and nothing more is tried.
TEST_F(PlayUrlRenewalTest, WindowsWatchedPastTheirUrlsExpiryComeBackAfterALinkDrop)
{
    enum class Uses { LiveStream, PlaybackStream, RecordQueries };
    struct Window {
        const char *sn;
        Uses uses;  // what the window does on the dropped device's login
    };
    struct Drop {
        const char *name;
        const char *sn;       // the device whose links drop
        bool refusedAgain;    // the device takes no URL the platform hands out
        std::vector<Window> windows;
    };
    const std::vector<Drop> drops = {
        {"live", "HVX1001", false, {{"HVX1001", Uses::LiveStream}}},
        {"playback", "HVX1101", false, {{"HVX1101", Uses::PlaybackStream}}},
        // HVX3001 is recorded by the recorder's channel 1: its playback streams on the
        // recorder's login, its live window asks the recorder for the day's records.
        {"through the recorder",
         "NVR3000",
         false,
         {{"HVX3001", Uses::PlaybackStream}, {"HVX3001", Uses::RecordQueries}}},
        {"fresh URL refused again", "HVX1002", true, {{"HVX1002", Uses::LiveStream}}},
    };
    std::vector<std::vector<Tile *>> wall;
    for (const Drop &drop : drops) {
        wall.emplace_back();
        for (const Window &w : drop.windows)
            wall.back().push_back(&open(w.sn, w.uses == Uses::PlaybackStream));
    }
    ASSERT_FALSE(HasFailure());
    // Watched until every URL the windows logged in with has expired.
    int64_t expiry = 0;
    for (auto &tile : tiles) {
        const auto device = tile->node->getDeviceNode();
        expiry = std::max({expiry, urlExpiry(device), urlExpiry(device->nvrChannel())});
    }
    ASSERT_GT(expiry, 0);
    ASSERT_TRUE(waitUntil([expiry] { return int64_t(std::time(nullptr)) > expiry; },
                          (lifetimeSec() + 2) * 1000));

    LogCapture::instance().start();
    for (size_t d = 0; d < drops.size(); ++d) {
        const Drop &drop = drops[d];
        SCOPED_TRACE(drop.name);
        const int refreshesBefore = refreshes(drop.sn);
        const int logins = devices->loginCount(drop.sn);
        std::vector<int> seen;
        std::vector<size_t> told;
        for (Tile *tile : wall[d]) {
            seen.push_back(tile->sink.pictureCount());
            told.push_back(tile->errors.size());
        }
        if (drop.refusedAgain)
            devices->makeUrlsStale(drop.sn, int64_t(std::time(nullptr)) + 100 * lifetimeSec());
        const auto dropped = Clock::now();
        devices->dropLinks(drop.sn);

        const int windows = static_cast<int>(drop.windows.size());
        if (drop.refusedAgain) {
            Tile &tile = *wall[d][0];
            ASSERT_TRUE(waitUntil([&] { return count(tile.errors, "0:13") == 1; })) << "the refusal is told";
            ASSERT_TRUE(drain(*tile.node));
            EXPECT_EQ(refreshes(drop.sn), refreshesBefore + 1) << "one refresh for the refusal";
            EXPECT_EQ(devices->loginCount(drop.sn), logins);
            EXPECT_FALSE(tile.node->hasVideo());
            const std::vector<std::string> all = tile.errors.all();
            EXPECT_EQ(std::vector<std::string>(all.begin() + told[0], all.end()), std::vector<std::string>{"0:13"});
            continue;
        }
        for (size_t w = 0; w < wall[d].size(); ++w) {
            Tile &tile = *wall[d][w];
            if (drop.windows[w].uses == Uses::RecordQueries)
                continue;
            ASSERT_TRUE(waitUntil([&] { return tile.sink.pictureCount() > seen[w] + 2; }))
                << "no pictures after the link drop";
            const auto backMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count();
            // The link's reconnect refused at once, one platform refresh, one login, one
            // open and its first key picture, on loopback.
            if (halvextest::kTimingChecked) {
                EXPECT_LE(backMs, 5000);
            }
        }
        // Every window that held the login renews it: one refresh each, one fresh login
        // (shared).
        ASSERT_TRUE(waitUntil([&] {
            return refreshes(drop.sn) >= refreshesBefore + windows && devices->loginCount(drop.sn) > logins;
        }));
        for (size_t w = 0; w < wall[d].size(); ++w) {
            Tile &tile = *wall[d][w];
            ASSERT_TRUE(drain(*tile.node));
            if (drop.windows[w].uses != Uses::RecordQueries)
                continue;
            const QDate yesterday = QDate::currentDate().addDays(-1);
            const size_t answers = tile.records.size();
            tile.node->queryRecord(yesterday, 0);
            ASSERT_TRUE(waitUntil([&] { return tile.records.size() > answers; }));
            const std::string answer = tile.records.all()[answers];
            EXPECT_EQ(answer.rfind(yesterday.toString(Qt::ISODate).toStdString() + ":0:", 0), 0u) << answer;
            EXPECT_NE(answer.substr(answer.size() - 2), ":0") << "the recorder answers with the day's records";
        }
        EXPECT_EQ(refreshes(drop.sn), refreshesBefore + windows) << "one refresh per window";
        EXPECT_EQ(devices->loginCount(drop.sn), logins + 1) << "the device is logged in again, once";
        // The windows' video is told nothing but success (the day's records of a live
        // window are told on their own part), and never the refusal. A reconnect that
        // first found the device not answering (under load it can time out before the
        // device refuses the URL) is told as the link's loss, which a playing window
        // rides out; the last word is success.
        for (size_t w = 0; w < wall[d].size(); ++w) {
            const std::vector<std::string> all = wall[d][w]->errors.all();
            std::string last;
            for (size_t i = told[w]; i < all.size(); ++i) {
                if (all[i].rfind("0:", 0) != 0)
                    continue;
                last = all[i];
                if (!sdkIsDeviceAway(std::stoi(all[i].substr(2)))) {
                    EXPECT_EQ(all[i], "0:0") << "window " << w;
                }
            }
            if (drop.windows[w].uses != Uses::RecordQueries) {
                EXPECT_EQ(last, "0:0") << "window " << w;
            }
        }
    }
    // Neither a signature of a play URL nor a token in the log.
    for (const std::string &line : LogCapture::instance().stop()) {
        EXPECT_EQ(line.find("sign="), std::string::npos) << line;
        EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
    }
}

// A wall watched past its play URLs' expiry whose camera (or recorder) then goes away for
// longer than the link's refused reconnect, and comes back: the renewal's login finds the
// device away (the tile says so) and, once the device answers, the tile shows pictures
// again, live and played back, through the camera's own login and the recorder's. The
// real front end and video windows: a window not told it is open again drops every
// picture and keeps its last one, frozen.
TEST_F(PlayUrlRenewalTest, TilesShowPicturesAgainWhenTheirDeviceReturnsAfterTheRenewal)
{
    struct Row {
        const char *name;
        const char *camera;
        const char *away;  // the device that goes away: the one the stream is on
        bool playback;
    };
    const std::vector<Row> rows = {
        {"live, camera's login", "HVX1001", "HVX1001", false},
        {"playback, camera's login", "HVX1101", "HVX1101", true},
        {"playback, recorder's login", "HVX3001", "NVR3000", true},
    };
    static bool frontEnd = false;
    if (!frontEnd) {
        VideoManager::instance()->init();
        frontEnd = true;
    }
    VideoManager *m = VideoManager::instance();
    // Each try of an open waiting for its device comes soon.
    VideoNode::setDeviceRetryMs(200);
    struct Told {
        std::mutex mutex;
        std::map<QWidget *, std::vector<int>> errors;  // video part only
        bool heard(QWidget *w, const std::function<bool(int)> &fn)
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int code : errors[w])
                if (fn(code))
                    return true;
            return false;
        }
    } told;
    QObject scope;
    QObject::connect(m, &VideoManager::videoError, &scope, [&told](QWidget *w, int, int part, int code) {
        if (part != VideoChildVideo)
            return;
        std::lock_guard<std::mutex> lock(told.mutex);
        told.errors[w].push_back(code);
    });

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
    // The wall is closed, and its nodes gone, before the simulators stop, also when an
    // assertion ends the test early.
    struct Wall {
        VideoManager *m;
        std::vector<std::weak_ptr<VideoNode>> nodes;
        ~Wall()
        {
            m->closeAll();
            EXPECT_TRUE(drainVideoQueue());
            EXPECT_TRUE(waitUntil([this] {
                return std::all_of(nodes.begin(), nodes.end(), [](const auto &n) { return n.expired(); });
            }));
            VideoNode::setDeviceRetryMs(2000);
        }
    } wall{m, {}};
    m->changeVideoLayout(grid, nullptr);
    ASSERT_TRUE(drainVideoQueue());

    std::vector<std::shared_ptr<VideoNode>> nodes;
    std::vector<VideoWindow *> tiles;
    const QDateTime recorded(QDate::currentDate().addDays(-1), QTime(10, 10, 0));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(trees[row.camera]);
        m->playReal(trees[row.camera].get());
        ASSERT_TRUE(drainVideoQueue());
        std::shared_ptr<VideoNode> node = VideoList::instance()->findHistoryNode(trees[row.camera]->node()->id());
        ASSERT_TRUE(node);
        wall.nodes.push_back(node);
        auto *tile = static_cast<VideoWindow *>(node->getWindow());
        ASSERT_TRUE(waitUntil([&] { return node->picturesHanded() > 2; }));
        if (row.playback) {
            m->changeBackTime(tile, recorded);
            ASSERT_TRUE(waitUntil([&] {
                const uint64_t mark = windowMark(*tile);
                return node->videoType() == VideoTypePlayback && mark != 0 &&
                       mark < uint64_t(recorded.addSecs(60).toMSecsSinceEpoch());
            }));
        }
        nodes.push_back(node);
        tiles.push_back(tile);
    }
    // Watched until every URL the windows logged in with has expired.
    int64_t expiry = 0;
    for (const auto &node : nodes) {
        const auto device = node->getDeviceNode();
        expiry = std::max({expiry, urlExpiry(device), urlExpiry(device->nvrChannel())});
    }
    ASSERT_GT(expiry, 0);
    ASSERT_TRUE(waitUntil([expiry] { return int64_t(std::time(nullptr)) > expiry; }, (lifetimeSec() + 2) * 1000));

    std::vector<int> refreshesBefore;
    for (const Row &row : rows)
        refreshesBefore.push_back(refreshes(row.away));
    for (const Row &row : rows)
        devices->setOffline(row.away, true);
    // The link's reconnect is refused for the old URL, the URL renewed, and the login with
    // it finds the device away: the tile says so.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(waitUntil([&] {
            return refreshes(rows[i].away) > refreshesBefore[i] && told.heard(tiles[i], sdkIsDeviceAway);
        })) << "the renewal never met the absent device";
    }
    std::vector<uint64_t> handed, marks;
    for (size_t i = 0; i < rows.size(); ++i) {
        handed.push_back(nodes[i]->picturesHanded());
        marks.push_back(windowMark(*tiles[i]));
    }
    const uint64_t back = uint64_t(QDateTime::currentMSecsSinceEpoch());
    for (const Row &row : rows)
        devices->setOffline(row.away, false);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Pictures taken by the window, not only the stream open: newer than the frozen one.
        EXPECT_TRUE(waitUntil([&] {
            const uint64_t mark = windowMark(*tiles[i]);
            return tiles[i]->isOpened() && nodes[i]->picturesHanded() > handed[i] + 2 && mark != marks[i] &&
                   (rows[i].playback || mark >= back);
        })) << "opened " << tiles[i]->isOpened() << ", pictures " << nodes[i]->picturesHanded() - handed[i]
            << ", streaming " << nodes[i]->hasVideo();
    }
}

} // namespace

int main(int argc, char **argv) { return runAppTests(argc, argv); }
