// The video wall on a real X display with OpenGL: a tile's picture in a grab, its full-
// screen round trip, and the whole path from the in-process device simulator through the
// engine to a tile of the grid (moving time marks in grabs, statistics on Ctrl+F11, a
// snapshot tip, a counting recording indicator, a refused device login asking for
// credentials).
#include "halvex/core/Setting.h"
#include "halvex/core/StyleManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/VideoCanvas.h"
#include "halvex/widgets/VideoLoading.h"
#include "halvex/widgets/VideoPanel.h"
#include "halvex/widgets/VideoStatisticsPanel.h"
#include "halvex/widgets/VideoWindow.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/WaitScale.h"
#include "tests/widgets/SimCamera.h"
#include "sim/device/TimeMark.h"
#include "tests/widgets/RenderSupport.h"
#include "tests/widgets/TileSupport.h"
#include "tests/widgets/WidgetTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

const int kWaitMs = halvextest::scaledMs(20000);

QColor centreOf(QWidget *w)
{
    const QImage image = w->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Opens the tile as the engine's signals would, without the engine.
void openTile(VideoWindow *tile, const QString &title)
{
    emit VideoManager::instance()->videoOpenBefore(tile, title);
    emit VideoManager::instance()->videoOpened(tile);
    emit VideoManager::instance()->videoPlayerStatus(tile, 1, 1);
    deliver();
}

bool feed(VideoWindow *tile, const std::vector<uchar> &picture, int w, int h)
{
    return tile->inputVideo(reinterpret_cast<const char *>(picture.data()), int64_t(picture.size()), w, h);
}

TEST(WallRender, TileDrawsItsPictureAndKeepsItThroughFullScreen)
{
    EngineRecorder engine;
    if (qEnvironmentVariableIsSet("HALVEX_WALL_SHOT"))
        StyleManager::instance().apply(0); // the look of the program
    VideoPanel panel;
    panel.resize(800, 600);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    auto *tile = static_cast<VideoWindow *>(panel.allWidgets().at(0));
    openTile(tile, QStringLiteral("Cam"));
    ASSERT_NE(tile->getRenderWidget(), nullptr);
    ASSERT_TRUE(waitFor([&] { return tile->getRenderWidget()->isShownForFrames(); }));
    const Yuv colour{81, 90, 240};
    ASSERT_TRUE(feed(tile, uniformPicture(64, 36, colour), 64, 36));
    ASSERT_TRUE(waitFor([&] { return tile->repaints() >= 1; }));
    EXPECT_TRUE(near(centreOf(tile), expectedRgb(colour))) << describe(centreOf(tile));

    // Full screen and back: the same picture, no new one needed.
    tile->fullScreen();
    ASSERT_TRUE(waitFor([&] { return tile->isWindow() && tile->isVisible(); }));
    ASSERT_TRUE(waitFor([&] { return near(centreOf(tile), expectedRgb(colour)); })) << describe(centreOf(tile));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(tile, &escape);
    EXPECT_FALSE(tile->isFullScreen());
    ASSERT_TRUE(waitFor([&] { return !tile->isWindow() && tile->isVisible(); }));
    ASSERT_TRUE(waitFor([&] { return near(centreOf(tile), expectedRgb(colour)); })) << describe(centreOf(tile));
    EXPECT_EQ(tile->copies(), 1u);
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"stopLocalRecord@videoWindow1", "changeStream(0,main)@videoWindow1",
                                                       "stopLocalRecord@videoWindow1", "changeStream(0,sub)@videoWindow1"}));

    // HALVEX_WALL_SHOT=DIR keeps pictures of a tile and the grid for a look.
    if (qEnvironmentVariableIsSet("HALVEX_WALL_SHOT")) {
        tile->setSelected(true);
        tile->setTitleEnabled(true);
        tile->setBottomEnabled(true);
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(tile, &enter);
        tile->showTip(QStringLiteral("抓拍成功"));
        auto *second = static_cast<VideoWindow *>(panel.allWidgets().at(1));
        emit VideoManager::instance()->videoOpenBefore(second, QStringLiteral("Cam 2"));
        emit VideoManager::instance()->videoError(second, 1, 0, 100);
        deliver();
        QTest::qWait(100);
        const QString dir = qEnvironmentVariable("HALVEX_WALL_SHOT");
        tile->grab().save(dir + "/tile.png");
        panel.grab().save(dir + "/grid.png");
    }
    emit VideoManager::instance()->videoCloseBefore(tile);
    deliver();
}

// Shows the panel and opens its first tile as the engine does, before any word of the
// player; null when the panel never showed.
VideoWindow *showAndOpenFirstTile(VideoPanel &panel)
{
    panel.resize(800, 600);
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel))
        return nullptr;
    auto *tile = static_cast<VideoWindow *>(panel.allWidgets().at(0));
    emit VideoManager::instance()->videoOpenBefore(tile, QStringLiteral("Cam"));
    emit VideoManager::instance()->videoOpened(tile);
    deliver();
    return tile;
}

// A stream whose player has not said it plays yet: its first picture on screen ends the
// "ready" text over it (the player's word may come late, or may have come first).
TEST(WallRender, TheFirstPictureDrawnEndsTheReadyText)
{
    EngineRecorder engine;
    VideoPanel panel;
    VideoWindow *tile = showAndOpenFirstTile(panel);
    ASSERT_NE(tile, nullptr);
    Loading *spinner = tile->getCanvas()->loadingWidget();
    EXPECT_TRUE(spinner->isRunning());
    EXPECT_EQ(spinner->loadingText().toStdString(), "准备就绪,即将播放");
    ASSERT_NE(tile->getRenderWidget(), nullptr);
    ASSERT_TRUE(waitFor([&] { return tile->getRenderWidget()->isShownForFrames(); }));
    ASSERT_TRUE(feed(tile, uniformPicture(64, 36, Yuv{81, 90, 240}), 64, 36));
    EXPECT_TRUE(waitFor([&] { return !spinner->isRunning(); }));
    EXPECT_GE(tile->getRenderWidget()->counters().drawn, 1u);
    emit VideoManager::instance()->videoCloseBefore(tile);
    deliver();
}

// Whether the middle of the tile (half its width and height) is all the picture's colour:
// no spinner, text or line drawn over it.
bool middleIsThePicture(VideoWindow *tile, const QColor &colour)
{
    const QImage image = tile->grab().toImage();
    for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 2)
        for (int x = image.width() / 4; x < image.width() * 3 / 4; x += 2)
            if (!near(image.pixelColor(x, y), colour))
                return false;
    return true;
}

// A tile whose picture is on screen and whose player has said nothing: full screen, Esc
// and the HD button each make the engine raise "opened" for it again, whether or not the
// stream changes; no "ready" text comes back over the picture, nor over an error.
TEST(WallRender, OpenedAgainPutsNoReadyTextOverThePicture)
{
    EngineRecorder engine;
    // The engine's page raises "opened" for the tile before it keeps or switches the stream.
    VideoWindow::engineCalls().changeStream = [&engine](QWidget *w, bool toggle, bool) {
        engine.add(toggle ? "changeStream(toggle)" : "changeStream", w);
        emit VideoManager::instance()->videoOpened(w);
    };
    VideoPanel panel;
    VideoWindow *tile = showAndOpenFirstTile(panel);
    ASSERT_NE(tile, nullptr);
    Loading *spinner = tile->getCanvas()->loadingWidget();
    ASSERT_NE(tile->getRenderWidget(), nullptr);
    ASSERT_TRUE(waitFor([&] { return tile->getRenderWidget()->isShownForFrames(); }));
    const Yuv colour{81, 90, 240};
    ASSERT_TRUE(feed(tile, uniformPicture(64, 36, colour), 64, 36));
    ASSERT_TRUE(waitFor([&] { return !spinner->isRunning(); }));

    struct Step {
        const char *name;
        std::function<void()> act;
    };
    const std::vector<Step> steps = {
        {"full screen", [&] { tile->fullScreen(); }},
        {"Esc",
         [&] {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(tile, &escape);
         }},
        {"HD", [&] { VideoWindow::engineCalls().changeStream(tile, true, true); }},
    };
    for (const Step &step : steps) {
        step.act();
        deliver();
        EXPECT_FALSE(spinner->isRunning()) << step.name << ": " << spinner->loadingText().toStdString();
        EXPECT_TRUE(waitFor([&] { return middleIsThePicture(tile, expectedRgb(colour)); })) << step.name;
    }
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"stopLocalRecord@videoWindow1", "changeStream@videoWindow1",
                                                       "stopLocalRecord@videoWindow1", "changeStream@videoWindow1",
                                                       "changeStream(toggle)@videoWindow1"}));

    emit VideoManager::instance()->videoCloseBefore(tile);
    deliver();

    // A stream that failed before any picture: "opened" again leaves its error line
    // without a spinner over it.
    auto *failed = static_cast<VideoWindow *>(panel.allWidgets().at(1));
    Loading *failedSpinner = failed->getCanvas()->loadingWidget();
    emit VideoManager::instance()->videoOpenBefore(failed, QStringLiteral("Cam 2"));
    emit VideoManager::instance()->videoOpened(failed);
    emit VideoManager::instance()->videoError(failed, 1, 0, 101);
    deliver();
    ASSERT_FALSE(failedSpinner->isRunning());
    VideoWindow::engineCalls().changeStream(failed, true, true);
    deliver();
    EXPECT_FALSE(failedSpinner->isRunning()) << failedSpinner->loadingText().toStdString();
    EXPECT_TRUE(failed->findChild<QWidget *>(QStringLiteral("errorFlowPanel"))->isVisible());
    emit VideoManager::instance()->videoCloseBefore(failed);
    deliver();
}

// The time mark of the picture a grab of the tile shows (0 when unreadable): the grab
// of the render widget's area sampled back at the picture's size, its grey as luma.
uint64_t shownMark(VideoWindow *tile)
{
    std::vector<uint8_t> held;
    int w = 0, h = 0;
    if (!tile->lastPicture(held, w, h) || w < 64 || !tile->getRenderWidget())
        return 0;
    // Sampled by hand: QImage's smooth scaling and conversions run on Qt's global thread
    // pool, whose hand-offs ThreadSanitizer cannot see.
    const QImage shown = tile->grab(tile->getRenderWidget()->geometry()).toImage();
    if (shown.isNull())
        return 0;
    std::vector<uint8_t> luma(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QRgb rgb = shown.pixel((2 * x + 1) * shown.width() / (2 * w), (2 * y + 1) * shown.height() / (2 * h));
            luma[size_t(y) * w + x] = uint8_t(qGray(rgb));
        }
    uint64_t mark = 0;
    return devsim::readTimeMark(luma.data(), w, w, h, &mark) ? mark : 0;
}

// The device simulator (W0 plays, W1 refuses the login), a private data folder, the
// rights a tile's buttons need, and the engine.
class WallEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string json =
            "{\"playUrlSecret\":\"w\",\"enterprises\":[{\"code\":\"w\",\"devices\":["
            "{\"sn\":\"W0\",\"codec\":\"H264\",\"streams\":{\"main\":{\"width\":640,\"height\":360,\"fps\":25},"
            "\"sub\":{\"width\":320,\"height\":192,\"fps\":25}}},"
            "{\"sn\":\"W1\",\"codec\":\"H264\",\"streams\":{\"main\":{\"width\":640,\"height\":360,\"fps\":25},"
            "\"sub\":{\"width\":320,\"height\":192,\"fps\":25}}}]}]}";
        ASSERT_TRUE(fixture.parse(QByteArray::fromStdString(json)));
        server = std::make_unique<devsim::DeviceServer>(fixture);
        ASSERT_TRUE(server->start());
        server->setRefuseLogin("W1", true);
        // Snapshots and recordings go to a private data folder.
        ASSERT_TRUE(data.isValid());
        Setting::instance().load(data.path() + "/");
        PermissionManager::instance()->parse(
            "OLD", "real_time_video,audio_control,videotape_manager,video_download,yuntai_operation,"
                   "yuntai_preset_position,video_recording,voice_intercom,video_carousel_operation_pc");
        StrevoManager::instance().init();
        // Once per program, as at the program's start.
        static const bool engineReady = [] {
            VideoManager::instance()->init();
            return true;
        }();
        (void)engineReady;
    }
    void TearDown() override
    {
        StrevoManager::instance().cleanup();
        if (server)
            server->stop();
    }

    // Shows the grid and hands its tiles to the engine. The engine keeps the tiles of the
    // last grid until a grid of another size comes (the program builds one grid per main
    // window), so a test's new grid goes through an empty list first.
    QList<QWidget *> showGrid(VideoPanel &panel)
    {
        panel.resize(800, 600);
        panel.show();
        if (!QTest::qWaitForWindowExposed(&panel))
            return {};
        QList<QWidget *> tiles;
        panel.getWidgets(tiles);
        video->changeVideoLayout({}, nullptr);
        video->changeVideoLayout(tiles, nullptr);
        return tiles;
    }

    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> server;
    QTemporaryDir data;
    VideoManager *video = VideoManager::instance();
};

TEST_F(WallEndToEnd, DeviceSimulatorToATileOfTheGrid)
{
    {
        VideoPanel panel;
        const QList<QWidget *> tiles = showGrid(panel);
        ASSERT_GE(tiles.size(), 2);
        auto *first = static_cast<VideoWindow *>(tiles.at(0));
        auto *second = static_cast<VideoWindow *>(tiles.at(1));

        const uint64_t start = uint64_t(QDateTime::currentMSecsSinceEpoch());
        auto good = simCamera(*server, "W0");
        video->playReal(good.get());
        uint64_t mark1 = 0;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (mark1 = shownMark(first)) >= start - 1000; }, kWaitMs))
            << "no readable time mark in a grab of the tile";
        uint64_t mark2 = 0;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (mark2 = shownMark(first)) > mark1; }, kWaitMs))
            << "the picture does not move";
        EXPECT_EQ(first->getTitle(), "Camera W0");
        EXPECT_TRUE(first->isPlaying());

        // Ctrl+F11: the statistics of the playing tile show and fill.
        QKeyEvent ctrlF11(QEvent::KeyPress, Qt::Key_F11, Qt::ControlModifier);
        QApplication::sendEvent(&panel, &ctrlF11);
        EXPECT_TRUE(first->isStatisticsVisible());
        EXPECT_FALSE(second->isStatisticsVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first->getStatisticsPanel()->bitrateSamples().isEmpty(); }, kWaitMs));
        if (qEnvironmentVariableIsSet("HALVEX_WALL_SHOT"))
            panel.grab().save(qEnvironmentVariable("HALVEX_WALL_SHOT") + "/live.png");
        QApplication::sendEvent(&panel, &ctrlF11);
        EXPECT_FALSE(first->isStatisticsVisible());

        // A snapshot through the tile's own engine call: the tip confirms it.
        auto *tip = first->findChild<QLabel *>(QStringLiteral("tipLabel"));
        ASSERT_NE(tip, nullptr);
        VideoWindow::engineCalls().snap(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return tip->text() == QStringLiteral("抓拍成功"); }, kWaitMs));

        // A local recording: the indicator shows and its duration counts up, then goes.
        auto *duration = first->findChild<QLabel *>(QStringLiteral("recordDurationLabel"));
        ASSERT_NE(duration, nullptr);
        VideoWindow::engineCalls().startLocalRecord(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return first->isRecording() && !duration->text().isEmpty(); }, kWaitMs));
        const QString firstText = duration->text();
        ASSERT_TRUE(QTest::qWaitFor([&] { return duration->text() != firstText; }, kWaitMs))
            << "the recording indicator does not count";
        VideoWindow::engineCalls().stopLocalRecord(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first->isRecording() && duration->text().isEmpty(); }, kWaitMs));

        // A device that refuses the login: the tile asks for credentials on a double-click.
        QSignalSpy auth(&panel, &VideoPanel::authWidget);
        auto refused = simCamera(*server, "W1");
        video->playReal(refused.get());
        ASSERT_TRUE(QTest::qWaitFor([&] { return second->needsAuth(); }, kWaitMs));
        sendMouse(second, QEvent::MouseButtonDblClick, {30, 30});
        EXPECT_EQ(auth.count(), 1);
        EXPECT_FALSE(panel.isMaximised());

        video->closeAll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first->isPlaying() && first->getRenderWidget() == nullptr; }, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->linkCount("W0") == 0; }, kWaitMs));
    }
}

// The grid deleted while its camera plays (a test that leaves early, the program's end):
// the tile's node hands it nothing more and goes on without a window; a camera opened
// later touches no deleted tile; closing the wall afterwards releases both cameras.
TEST_F(WallEndToEnd, GridDeletedWhileItsCameraPlays)
{
    auto panel = std::make_unique<VideoPanel>();
    const QList<QWidget *> tiles = showGrid(*panel);
    ASSERT_GE(tiles.size(), 2);
    auto *first = static_cast<VideoWindow *>(tiles.at(0));
    auto camera = simCamera(*server, "W0");
    video->playReal(camera.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->copies() >= 3; }, kWaitMs)) << "no picture reached the tile";
    const VideoList::NodePtr node = VideoList::instance()->findHistoryNode(QStringLiteral("W0"));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->getWindow(), first);

    panel.reset();
    EXPECT_EQ(node->getWindow(), nullptr);
    const uint64_t handed = node->picturesHanded();
    const uint64_t received = node->picturesReceived();
    EXPECT_TRUE(QTest::qWaitFor([&] { return node->picturesReceived() >= received + 10; }, kWaitMs))
        << "the stream stopped with its window";
    EXPECT_EQ(node->picturesHanded(), handed);
    EXPECT_TRUE(node->hasVideo());

    // A camera opened afterwards goes to a tile the engine still lists: the deleted tile
    // is not touched, and the camera plays into no window.
    server->setRefuseLogin("W1", false);
    auto late = simCamera(*server, "W1");
    video->playReal(late.get());
    VideoList::NodePtr lateNode;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            lateNode = VideoList::instance()->findHistoryNode(QStringLiteral("W1"));
            return lateNode && lateNode->picturesReceived() >= 10;
        },
        kWaitMs));
    EXPECT_EQ(lateNode->picturesHanded(), 0u);

    video->closeAll();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !node->hasVideo() && !lateNode->hasVideo() && server->linkCount("W0") == 0 &&
                   server->linkCount("W1") == 0;
        },
        kWaitMs));
    EXPECT_EQ(camera->node()->videoStatus(), DeviceNode::Closed);
    EXPECT_EQ(late->node()->videoStatus(), DeviceNode::Closed);
}

} // namespace
