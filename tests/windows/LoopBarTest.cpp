// The loop-play bar and its menu: the button states driven by the engine's signals, the
// configuration file and the page count.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/windows/LoopVideoMenuWidget.h"
#include "halvex/windows/LoopVideoWidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// Runs what the bar posted to the video queue (a one-click start), then queued calls.
bool drainVideo()
{
    // A marker task is posted behind whatever the bar queued, and Qt events are pumped in 10 ms
    // slices until it runs. The wait gives up after 5000 ms with false. The final processEvents
    // runs any calls that the drained tasks queued back to the GUI thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    postVideoTask([done] { done->store(true); });
    QElapsedTimer t;
    t.start();
    while (!done->load()) {
        if (t.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::processEvents();
    return true;
}

// The expected look of the bar. kUnconfigured and kReady differ only in whether play is enabled;
// kRunning and kPaused differ only in the pause button's text.
struct BarState {
    bool playEnabled;
    const char *playText;
    bool pauseShown;
    const char *pauseText;
};
const BarState kUnconfigured{false, "开始轮播", false, "暂停轮播"};
const BarState kReady{true, "开始轮播", false, "暂停轮播"};
const BarState kRunning{true, "停止轮播", true, "暂停轮播"};
const BarState kPaused{true, "停止轮播", true, "继续轮播"};

struct BarCase {
    const char *name;
    QStringList steps;
    BarState expect;
};

class LoopBarTest : public ::testing::Test
{
protected:
    // Each test points the engine at a file in its own temporary directory, so setFile alone
    // decides whether a configuration exists.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/loopvideo.json";
        LoopVideoManager::instance()->init();
        LoopVideoManager::instance()->setConfigPath(path);
    }
    void TearDown() override
    {
        // A running loop is stopped, and its tasks are drained, so none of them spill into the
        // next test.
        if (LoopVideoManager::instance()->isRunning())
            LoopVideoManager::instance()->stopLoop();
        drainVideo();
    }
    void setFile(bool present)
    {
        if (!present) {
            QFile::remove(path);
            return;
        }
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A minimal configuration with no devices; with it present, the "enable" step yields
        // kReady.
        f.write(R"({"method":0,"grid":4,"fixedGrid":false,"interval":30,"devices":[]})");
    }
    QTemporaryDir dir;
    QString path;
};

// Steps: "file" / "nofile" (the loop file), "enable" (setPlayEnabled(checkConfig)),
// "loopStart", "loopStop", "loopConfig" (engine signals), "play", "pause" (clicks),
// "oneClick" (the menu's "一键轮播").
void drive(LoopBarTest *t, LoopVideoWidget &bar, const QStringList &steps,
           const std::function<void(bool)> &setFile)
{
    (void)t;
    // An ASSERT in this void helper returns only from drive, which is why StateTable checks
    // HasFatalFailure afterwards.
    LoopVideoManager *loop = LoopVideoManager::instance();
    for (const QString &s : steps) {
        if (s == "file")
            setFile(true);
        else if (s == "nofile")
            setFile(false);
        else if (s == "enable")
            bar.setPlayEnabled(loop->checkConfig());
        else if (s == "loopStart")
            emit loop->loopStart();
        else if (s == "loopStop")
            emit loop->loopStop();
        else if (s == "loopConfig")
            emit loop->loopConfig();
        else if (s == "play")
            bar.findChild<QPushButton *>("loopVideoPlayBtn")->click();
        else if (s == "pause")
            bar.findChild<QPushButton *>("loopVideoPauseBtn")->click();
        else if (s == "oneClick")
            bar.menu()->onPlayDefaultBtnClicked();
        // Each step is drained before the next, so every step sees the results of the ones before
        // it.
        ASSERT_TRUE(drainVideo());
    }
}

// Every case starts with no file and a newly built bar. The table also shows that the stop signal
// checks the file again: "loopStop" gives kReady while the file exists, and kUnconfigured after
// "nofile" removed it. Two pause clicks (the "resume" case) go back from kPaused to kRunning.
TEST_F(LoopBarTest, StateTable)
{
    const BarCase cases[] = {
        {"construction", {}, kUnconfigured},
        {"main window enables with a file", {"file", "enable"}, kReady},
        {"main window without a file", {"nofile", "enable"}, kUnconfigured},
        {"a saved configuration", {"loopConfig"}, kReady},
        {"start answered", {"file", "enable", "loopStart"}, kRunning},
        {"pause", {"file", "enable", "loopStart", "pause"}, kPaused},
        {"resume", {"file", "enable", "loopStart", "pause", "pause"}, kRunning},
        {"stop with the file resets the pause text", {"file", "enable", "loopStart", "pause", "loopStop"}, kReady},
        {"stop after the file went", {"file", "enable", "loopStart", "nofile", "loopStop"}, kUnconfigured},
        {"new start after pause and stop", {"file", "enable", "loopStart", "pause", "loopStop", "loopStart"},
         kRunning},
        {"play refused without a file leaves the bar", {"file", "enable", "nofile", "play"}, kReady},
        {"one-click shows running at once", {"oneClick"}, kRunning},
        // The engine started nothing (no live-video permission here), so no signal comes:
        // a stop click puts the bar back by itself.
        {"stuck one-click, stop with a file", {"file", "oneClick", "play"}, kReady},
        {"stuck one-click, stop without a file", {"nofile", "oneClick", "pause", "play"}, kUnconfigured},
    };
    for (const BarCase &c : cases) {
        SCOPED_TRACE(c.name);
        setFile(false);
        LoopVideoWidget bar;
        bar.show();
        drive(this, bar, c.steps, [this](bool p) { setFile(p); });
        // Stops at the first case whose drive hit a fatal failure.
        if (HasFatalFailure())
            return;
        // Even the one-click cases that show kRunning leave the engine not running, so that state
        // comes from the bar alone.
        ASSERT_FALSE(LoopVideoManager::instance()->isRunning());
        auto *play = bar.findChild<QPushButton *>("loopVideoPlayBtn");
        auto *pause = bar.findChild<QPushButton *>("loopVideoPauseBtn");
        EXPECT_EQ(play->isEnabled(), c.expect.playEnabled);
        EXPECT_EQ(play->text(), QString::fromUtf8(c.expect.playText));
        // isHidden reads the button's own hidden flag, not whether its parents are shown.
        EXPECT_EQ(!pause->isHidden(), c.expect.pauseShown);
        EXPECT_EQ(pause->text(), QString::fromUtf8(c.expect.pauseText));
    }
}

// The bar sits at (200,300) inside a 600x400 host, so the menu is opened over a real on-screen
// position.
TEST_F(LoopBarTest, MenuOpensAbovePlayButtonAndFollowsPageCount)
{
    setFile(true);
    QWidget host;
    host.resize(600, 400);
    auto *bar = new LoopVideoWidget(&host);
    bar->move(200, 300);
    host.show();
    bar->setPlayEnabled(true);
    auto *play = bar->findChild<QPushButton *>("loopVideoPlayBtn");
    auto *config = bar->findChild<QToolButton *>("loopVideoConfigBtn");
    LoopVideoMenuWidget *menu = bar->menu();
    auto *oneClick = menu->findChild<QPushButton *>("loopVideoPlayDefaultBtn");

    config->click();
    ASSERT_TRUE(menu->isVisible());
    const QPoint origin = play->mapToGlobal(QPoint(0, 0));
    // The menu sits 40 px right of the play button and 10 px above its top edge. With a height of
    // 81, y is origin.y - 91, and the bottom row is origin.y - 11, which is why bottom() + 1 is
    // compared with origin.y - 10.
    EXPECT_EQ(menu->pos(), QPoint(origin.x() + 40, origin.y() - 10 - menu->height()));
    EXPECT_EQ(menu->size(), QSize(84, 81));
    EXPECT_EQ(menu->geometry().bottom() + 1, origin.y() - 10);
    EXPECT_FALSE(oneClick->isEnabled());  // no pages on the wall
    // The page count reaches the open menu.
    bar->onPageNumberChanged(0, 2);
    EXPECT_TRUE(oneClick->isEnabled());
    bar->onPageNumberChanged(1, 1);
    EXPECT_FALSE(oneClick->isEnabled());
    // A second click while it is open moves nothing.
    const QPoint at = menu->pos();
    // The bar is moved before the second click, so an unchanged menu position shows that the click
    // did not place the menu again.
    bar->move(100, 100);
    bar->onConfigBtnClicked();
    EXPECT_EQ(menu->pos(), at);

    // "一键轮播" hides the menu and shows the running state.
    bar->onPageNumberChanged(0, 3);
    oneClick->click();
    EXPECT_FALSE(menu->isVisible());
    // The play text changes at once, before the video queue has run anything.
    EXPECT_EQ(play->text(), QStringLiteral("停止轮播"));
    ASSERT_TRUE(drainVideo());
    // Stop is clicked after the drain, and the bar goes back to start.
    play->click();
    EXPECT_EQ(play->text(), QStringLiteral("开始轮播"));
}

} // namespace
