// The video tile and its controller, offscreen: overlays and buttons, tips, the 3-D drag
// rule, sound and talk, and every slot of the controller driven by the engine's signals.
#include "halvex/core/Formatters.h"
#include "halvex/core/SdkErrorText.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/VideoCanvas.h"
#include "halvex/widgets/VideoLoading.h"
#include "halvex/widgets/VideoStatisticsPanel.h"
#include "halvex/widgets/VideoWindowCore.h"
#include "tests/widgets/TileSupport.h"
#include "tests/widgets/WidgetTestSupport.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// All four authorities; under them a tile creates every bottom-bar button.
const QString kAll = QStringLiteral("videotape_manager,video_recording,audio_control,voice_intercom");

// Looks up a descendant at any depth by object name, returning null when there is none.
QWidget *child(QWidget *tile, const char *name)
{
    return tile->findChild<QWidget *>(QString::fromLatin1(name));
}

QString labelText(QWidget *tile, const char *name)
{
    auto *label = tile->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// Lists the buttons under the bottom bar in the order findChildren reports them.
// CreatedByPermission compares that order exactly.
QStringList buttons(QWidget *tile)
{
    QStringList names;
    for (QPushButton *b : child(tile, "bottomFlowPanel")->findChildren<QPushButton *>())
        names << b->objectName();
    return names;
}

QList<QTimer *> ownTimers(QWidget *tile)
{
    return tile->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
}

// Each test gets a fresh shown 400 x 300 tile. It lives on the heap so TearDown can delete it
// while the recorder still exists and records the calls made on deletion.
struct TileFixture : ::testing::Test
{
    void SetUp() override
    {
        tile = new VideoWindow;
        tile->setObjectName(QStringLiteral("tile"));
        tile->resize(400, 300);
        tile->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tile));
    }
    // TearDown runs before the fixture's members are destroyed, so the tile goes first.
    void TearDown() override { delete tile; }

    // The recorder keeps the tile's engine calls as "call@objectName" strings, and take() hands
    // them over so each test compares only the calls since its last take.
    EngineRecorder engine;
    Granted granted{kAll};
    VideoWindow *tile = nullptr;
};

// ---- overlays ----

TEST_F(TileFixture, OverlaysSitWhereTheBarsLeaveRoom)
{
    // Compares geometry without and with the mouse over the tile. The tile keeps a 1 px border, so
    // bars are 398 wide, the bottom bar starts at 300 - 35 = 265, and the 100 px record panel at
    // 399 - 100 = 299. On hover the tip panel moves below the top bar to 1 + 35 = 36, and the
    // error panel above the bottom bar to 265 - 35 = 230.
    struct Row { const char *name; QRect plain; QRect hovered; };
    const Row rows[] = {
        {"topFlowPanel", {1, 1, 398, 35}, {1, 1, 398, 35}},
        {"bottomFlowPanel", {1, 265, 398, 35}, {1, 265, 398, 35}},
        {"recordFlowPanel", {299, 1, 100, 35}, {299, 1, 100, 35}},
        {"tipFlowPanel", {1, 1, 398, 35}, {1, 36, 398, 35}},
        {"errorFlowPanel", {1, 265, 398, 35}, {1, 230, 398, 35}},
    };
    // The bars show on hover only when enabled.
    tile->setTitleEnabled(true);
    tile->setBottomEnabled(true);
    for (const Row &r : rows)
        EXPECT_EQ(child(tile, r.name)->geometry(), r.plain) << r.name;
    EXPECT_EQ(tile->getCanvas()->geometry(), QRect(1, 1, 398, 298));
    // The 360 x 200 statistics panel sits against the right border: 399 - 360 = 39.
    EXPECT_EQ(tile->getStatisticsPanel()->geometry(), QRect(39, 1, 360, 200));
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(tile, &enter);
    EXPECT_TRUE(child(tile, "topFlowPanel")->isVisible());
    EXPECT_TRUE(child(tile, "bottomFlowPanel")->isVisible());
    for (const Row &r : rows)
        EXPECT_EQ(child(tile, r.name)->geometry(), r.hovered) << r.name;
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(tile, &leave);
    EXPECT_FALSE(child(tile, "topFlowPanel")->isVisible());
    EXPECT_FALSE(child(tile, "bottomFlowPanel")->isVisible());

    // Bars disabled: hovering shows nothing.
    tile->setTitleEnabled(false);
    tile->setBottomEnabled(false);
    QApplication::sendEvent(tile, &enter);
    EXPECT_FALSE(child(tile, "topFlowPanel")->isVisible());
    EXPECT_FALSE(child(tile, "bottomFlowPanel")->isVisible());

    // The overlays' style sheets are compared as exact strings.
    EXPECT_EQ(child(tile, "topFlowPanel")->styleSheet(), "#topFlowPanel{background:rgba(0,0,0,120);border:none;}");
    EXPECT_EQ(child(tile, "bottomFlowPanel")->styleSheet(), "#bottomFlowPanel{background:rgba(0,0,0,120);border:none;}");
    EXPECT_EQ(child(tile, "tipFlowPanel")->styleSheet(), "#tipFlowPanel{background:rgba(0,0,0,150);border:none;}");
    EXPECT_EQ(child(tile, "errorFlowPanel")->styleSheet(), "#errorFlowPanel{background:rgba(100,100,100,200);border:none;}");
    EXPECT_EQ(child(tile, "tipLabel")->styleSheet(), "QLabel{color:#CCCCCC;}");
    EXPECT_EQ(tile->sizeHint(), QSize(400, 300));
    EXPECT_EQ(tile->minimumSizeHint(), QSize(40, 30));
}

// Each row builds its tile under its own Granted, so the buttons depend only on that row's
// authorities. The record timer exists exactly when the pause button does.
TEST(TileButtons, CreatedByPermission)
{
    struct Row { QString authorities; QStringList expected; };
    const Row rows[] = {
        {"", {"btnSnap", "btnFull", "btnClose"}},
        {"videotape_manager", {"btnPause", "btnSnap", "btnFull", "btnClose"}},
        {"audio_control,voice_intercom", {"btnSnap", "btnSound", "btnTalk", "btnFull", "btnClose"}},
        {kAll, {"btnPause", "btnSnap", "btnLocalRecord", "btnSound", "btnTalk", "btnFull", "btnClose"}},
    };
    for (const Row &r : rows) {
        Granted granted(r.authorities);
        VideoWindow tile;
        EXPECT_EQ(buttons(&tile), r.expected) << r.authorities.toStdString();
        EXPECT_EQ(tile.getCore()->getRecordTimer() != nullptr, r.expected.contains("btnPause"));
        // A button that does not exist: visibility and icon changes do nothing.
        tile.setButtonVisible(QStringLiteral("btnTalk"), false);
        tile.setButtonIcon(QStringLiteral("btnTalk"), QStringLiteral("talk.png"));
    }
}

TEST_F(TileFixture, BottomButtonsReportTheirNames)
{
    QStringList clicked;
    // btnClicked carries the clicked button's object name, in click order.
    QObject::connect(tile, &VideoWindow::btnClicked, [&](const QString &name) { clicked << name; });
    for (const char *name : {"btnSnap", "btnFull", "btnClose"})
        tile->findChild<QPushButton *>(QString::fromLatin1(name))->click();
    EXPECT_EQ(clicked, QStringList({"btnSnap", "btnFull", "btnClose"}));
}

// ---- tips ----

// A tip that follows a timed one within its time-out is not cleared by it: the tile has
// one tip timer, restarted by each timed tip and stopped by any other. A timed tip still
// clears itself, and tips never pile up timers.
TEST_F(TileFixture, EachTipKeepsItsOwnTimeOut)
{
    struct Row {
        const char *what;
        int secondMs;  // the second tip's time-out, 0 for a tip without one
    };
    const Row rows[] = {
        {"a timed tip after a timed tip", 60000},
        {"a lasting tip after a timed tip", 0},
    };
    for (const Row &r : rows) {
        // The first tip times out after 30 ms. The second tip, whether lasting or timed at 60 s,
        // must survive that time-out.
        tile->showTip(QStringLiteral("first"), 30);
        if (r.secondMs > 0)
            tile->showTip(QStringLiteral("second"), r.secondMs);
        else
            tile->showTip(QStringLiteral("second"));
        // Started after the first tip's time-out and longer: when it fires, that time-out
        // is over.
        bool passed = false;
        // An 80 ms single shot starts after the 30 ms time-out and runs longer, so when it fires
        // that time-out is surely over.
        QTimer::singleShot(80, [&passed] { passed = true; });
        ASSERT_TRUE(waitFor([&] { return passed; })) << r.what;
        EXPECT_EQ(labelText(tile, "tipLabel"), "second") << r.what;
        EXPECT_TRUE(child(tile, "tipFlowPanel")->isVisible()) << r.what;
        // A 1 ms tip must clear itself: the panel hides and the label empties, and the next row
        // starts from that state.
        tile->showTip(QStringLiteral("last"), 1);
        ASSERT_TRUE(waitFor([&] { return !child(tile, "tipFlowPanel")->isVisible(); })) << r.what;
        EXPECT_EQ(labelText(tile, "tipLabel"), "") << r.what;
    }
    // Counts all descendant timers; twenty timed tips in a row must not add one.
    const int timers = tile->findChildren<QTimer *>().size();
    for (int i = 0; i < 20; ++i)
        tile->showTip(QStringLiteral("many"), 1000);
    EXPECT_EQ(tile->findChildren<QTimer *>().size(), timers);
    // Clears the last tip so its timer does not fire after the test.
    tile->clearTip();
}

// ---- the 3-D drag ----

TEST_F(TileFixture, PositionsOnlyAfterARealDrag)
{
    // values hold the direction code, then the rectangle's centre x and y and its width and
    // height, each divided by the tile's 400 x 300. A drag less than 4 px wide or high sends
    // nothing. From (10, 10) to (15, 17) the centre is 10 + 5 / 2 = 12 and 10 + 7 / 2 = 13 with
    // integer halves. Dragging leftward gives code 2 instead of 1.
    struct Row { const char *what; QPoint from; QPoint to; bool sent; std::vector<float> values; };
    const Row rows[] = {
        {"plain click", {50, 50}, {50, 50}, false, {}},
        {"3 px wide", {50, 50}, {53, 90}, false, {}},
        {"3 px high", {50, 50}, {150, 53}, false, {}},
        {"4 x 4", {50, 50}, {54, 54}, true, {1, 52 / 400.f, 52 / 300.f, 4 / 400.f, 4 / 300.f}},
        {"left to right", {10, 10}, {110, 60}, true, {1, 60 / 400.f, 35 / 300.f, 100 / 400.f, 50 / 300.f}},
        {"right to left", {110, 60}, {10, 10}, true, {2, 60 / 400.f, 35 / 300.f, 100 / 400.f, 50 / 300.f}},
        {"odd halves truncate", {10, 10}, {15, 17}, true, {1, 12 / 400.f, 13 / 300.f, 5 / 400.f, 7 / 300.f}},
    };
    for (const Row &r : rows) {
        // Clears what earlier rows recorded.
        engine.take();
        engine.located.clear();
        press(tile, r.from);
        // A plain click gets no move event at all.
        if (r.to != r.from)
            dragTo(tile, r.to);
        release(tile, r.to);
        EXPECT_EQ(engine.located.size(), r.sent ? 1u : 0u) << r.what;
        if (r.sent && !engine.located.empty()) {
            for (size_t i = 0; i < r.values.size(); ++i) {
                EXPECT_FLOAT_EQ(engine.located[0][i], r.values[i]) << r.what << " value " << i;
            }
        }
        // Whether or not a position was sent, the release leaves the canvas rectangle empty.
        EXPECT_TRUE(tile->getCanvas()->getRect().isEmpty()) << r.what;
        // A click right after the drag sends nothing: the press clears the rectangle.
        engine.located.clear();
        press(tile, r.to);
        release(tile, r.to);
        EXPECT_TRUE(engine.located.empty()) << r.what;
    }
    // The right button neither drags nor positions.
    sendMouse(tile, QEvent::MouseButtonPress, {10, 10}, Qt::RightButton, Qt::RightButton);
    sendMouse(tile, QEvent::MouseMove, {100, 100}, Qt::NoButton, Qt::RightButton);
    sendMouse(tile, QEvent::MouseButtonRelease, {100, 100}, Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(engine.located.empty());
}

TEST_F(TileFixture, DragRectangleFollowsTheMouse)
{
    // Dragging up and left from (100, 80) to (40, 20) gives the normalised rectangle (40, 20, 60,
    // 60), with its corner at the smaller coordinates.
    press(tile, {100, 80});
    dragTo(tile, {40, 20});
    EXPECT_EQ(tile->getCanvas()->getRect(), QRect(40, 20, 60, 60));
    release(tile, {40, 20});
    // After release the rectangle has width and height -1, which isEmpty counts as empty.
    EXPECT_EQ(tile->getCanvas()->getRect().width(), -1);
    EXPECT_EQ(tile->getCanvas()->getRect().height(), -1);
}

// ---- sound and talk ----

TEST_F(TileFixture, SoundAndTalkExcludeEachOther)
{
    // Not playing: nothing acts.
    tile->setSound(true);
    // A tile that is not playing sends nothing and stays muted, its starting state.
    tile->setTalk(false);
    EXPECT_TRUE(engine.take().empty());
    EXPECT_TRUE(tile->isMuted());

    tile->setPlaying(true);
    tile->setSound(true);
    EXPECT_FALSE(tile->isMuted());
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"playAudio@tile"}));

    // Passing the current talking state, false here, starts talk. Sound is closed first, output
    // before audio.
    tile->setTalk(tile->isTalking()); // start talk: sound goes first
    EXPECT_TRUE(tile->isMuted());
    EXPECT_TRUE(tile->isTalking());
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"closeAudioOutput@tile", "closeAudio@tile", "openTalk@tile"}));

    // Turning sound on while talking closes talk before playing audio.
    tile->setSound(true); // sound on: talk stops first
    EXPECT_FALSE(tile->isTalking());
    EXPECT_FALSE(tile->isMuted());
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"closeTalk@tile", "playAudio@tile"}));

    // Passing true here stops talk, and sound that is on is closed first.
    tile->setTalk(true); // stopping talk closes sound that is on
    EXPECT_TRUE(tile->isMuted());
    EXPECT_FALSE(tile->isTalking());
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"closeAudioOutput@tile", "closeAudio@tile", "closeTalk@tile"}));

    tile->setSound(false);
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"closeAudioOutput@tile", "closeAudio@tile"}));
}

TEST_F(TileFixture, SoundPlaysOnlyOnTheSelectedUnmutedQuietTile)
{
    struct Row { const char *what; bool selected; bool muted; bool talking; int opens; int plays; };
    const Row rows[] = {
        {"not selected", false, false, false, 0, 0},
        {"muted", true, true, false, 0, 0},
        {"talking", true, false, true, 0, 0},
        {"selected, unmuted, quiet", true, false, false, 1, 2},
    };
    // 320 zero bytes of 16-bit mono at 8000 Hz make 160 samples, or 20 ms of sound; each row sends
    // two such blocks.
    std::vector<char> pcm(320, 0);
    for (const Row &r : rows) {
        // The counters and the opened flag are reset, so each row counts only its own opens and
        // plays.
        engine.opens = engine.plays = 0;
        tile->setAudioOpened(false);
        tile->setSelected(r.selected);
        tile->setMuted(r.muted);
        tile->setTalking(r.talking);
        tile->inputAudio(pcm.data(), int64_t(pcm.size()), 8000, 16, 1);
        tile->inputAudio(pcm.data(), int64_t(pcm.size()), 8000, 16, 1);
        // Only the last row opens the output, once, and plays both blocks.
        EXPECT_EQ(engine.opens, r.opens) << r.what;
        EXPECT_EQ(engine.plays, r.plays) << r.what;
        EXPECT_EQ(tile->isAudioOpened(), r.opens > 0) << r.what;
    }
    // An output that fails to open drops the block; the next block tries again.
    engine.opens = engine.plays = 0;
    tile->setAudioOpened(false);
    // The failed open drops its block without a play. The next block opens again, so the totals
    // are two opens and one play.
    engine.openSucceeds = false;
    tile->inputAudio(pcm.data(), int64_t(pcm.size()), 8000, 16, 1);
    EXPECT_FALSE(tile->isAudioOpened());
    engine.openSucceeds = true;
    tile->inputAudio(pcm.data(), int64_t(pcm.size()), 8000, 16, 1);
    EXPECT_EQ(engine.opens, 2);
    EXPECT_EQ(engine.plays, 1);
    EXPECT_TRUE(tile->isAudioOpened());
}

// A tile deleted while its sound plays (its grid went before the wall was closed) lets
// the sound output go; one that never opened it asks nothing.
TEST_F(TileFixture, DeletedWithItsSoundOpenTheTileLetsTheOutputGo)
{
    std::vector<char> pcm(320, 0);
    // One tile stays quiet and one opens the output with a block. Being selected and unmuted lets
    // the block through even though the tile is never shown.
    for (const bool sounding : {false, true}) {
        auto *gone = new VideoWindow;
        gone->setObjectName(QStringLiteral("gone"));
        gone->setSelected(true);
        gone->setMuted(false);
        if (sounding)
            gone->inputAudio(pcm.data(), int64_t(pcm.size()), 8000, 16, 1);
        ASSERT_EQ(gone->isAudioOpened(), sounding);
        // Discards the open call, so only the calls made by deletion are counted.
        engine.take();
        delete gone;
        const std::vector<std::string> calls = engine.take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "closeAudioOutput@gone"), sounding ? 1 : 0)
            << (sounding ? "sounding" : "quiet");
    }
}

TEST_F(TileFixture, OperationsActOnlyWhilePlaying)
{
    // The tile is not playing, so snap, record and pause send nothing, while stopLocalRecord is
    // sent regardless.
    tile->snap();
    tile->startLocalRecord();
    tile->setPause(true);
    tile->stopLocalRecord(); // no state test
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"stopLocalRecord@tile"}));
    tile->setPlaying(true);
    tile->snap();
    tile->startLocalRecord();
    tile->setPause(true);
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"snap@tile", "startLocalRecord@tile", "pause(1)@tile"}));
    tile->setSound(true);
    tile->setTalk(false); // closes sound
    // Discards the calls from turning sound on and from the first setTalk. After it, the second
    // setTalk and closeVideo are expected to send openTalk, closeTalk and closeVideo.
    engine.take();
    tile->setTalk(false);
    tile->closeVideo();
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"openTalk@tile", "closeTalk@tile", "closeVideo@tile"}));
}

TEST_F(TileFixture, EscapeOutsideFullScreenReachesTheParent)
{
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Outside full screen, Escape is left unaccepted so it goes on to the parent, and nothing
    // reaches the engine. Ctrl+F12 is also left unaccepted.
    QApplication::sendEvent(tile, &escape);
    EXPECT_FALSE(escape.isAccepted());
    EXPECT_FALSE(tile->isFullScreen());
    EXPECT_TRUE(engine.take().empty());
    QKeyEvent ctrlF12(QEvent::KeyPress, Qt::Key_F12, Qt::ControlModifier);
    QApplication::sendEvent(tile, &ctrlF12);
    EXPECT_FALSE(ctrlF12.isAccepted());
}

TEST_F(TileFixture, StatisticsShowOnlyOnAPlayingTile)
{
    // The engine gets statistics(on) on both calls, but the overlay shows only once the tile
    // plays.
    tile->showStatistics(true);
    EXPECT_FALSE(tile->isStatisticsVisible());
    tile->setPlaying(true);
    tile->showStatistics(true);
    EXPECT_TRUE(tile->isStatisticsVisible());
    tile->showStatistics(false);
    EXPECT_FALSE(tile->isStatisticsVisible());
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"statistics(on)@tile", "statistics(on)@tile", "statistics(off)@tile"}));
}

// ---- the controller ----

// The engine's signals in a play's order, for this tile and for another; each row checks
// the tile afterwards. Rows build on the ones before.
TEST_F(TileFixture, ControllerFollowsTheEnginesSignals)
{
    // Signals about another widget must leave this tile unchanged; other is a plain QWidget that
    // is never shown.
    VideoManager *m = VideoManager::instance();
    QWidget other;
    // These read an overlay's text only while its panel is shown and return "" otherwise, so ""
    // means hidden.
    auto tip = [&] { return child(tile, "tipFlowPanel")->isVisible() ? labelText(tile, "tipLabel") : QString(); };
    auto error = [&] { return child(tile, "errorFlowPanel")->isVisible() ? labelText(tile, "errorLabel") : QString(); };
    auto spinning = [&] { return tile->getCanvas()->loadingWidget()->isRunning(); };
    // The record timer exists because kAll grants the pause button's authority.
    auto timerOn = [&] { return tile->getCore()->getRecordTimer()->isActive(); };
    struct Row { const char *what; std::function<void()> emitIt; std::function<void()> check; };
    // Rows build on the state the earlier rows left. For example, the duration 3723000 ms is 1 h 2
    // min 3 s and is shown as "01:02:03". In videoError the third argument selects what failed, as
    // the row names say: the stream rows keep it at 0, while sound, talk, recording and snapshot
    // failures leave the tile opened.
    const Row rows[] = {
        {"open-before of another tile", [&] { emit m->videoOpenBefore(&other, "Other"); },
         [&] { EXPECT_FALSE(tile->isOpened()); EXPECT_EQ(tile->getTitle(), ""); }},
        {"open-before", [&] { emit m->videoOpenBefore(tile, "Cam 1"); },
         [&] {
             EXPECT_TRUE(tile->isOpened());
             EXPECT_FALSE(tile->isPlaying());
             EXPECT_EQ(tile->getTitle(), "Cam 1");
             EXPECT_EQ(labelText(tile, "titleLabel"), "Cam 1");
             EXPECT_TRUE(spinning());
             EXPECT_TRUE(tile->isBottomEnabled());
             // Open-before resets the recording duration label to zero time.
             EXPECT_EQ(labelText(tile, "recordDurationLabel"), "00:00:00");
         }},
        {"opened of another tile", [&] { emit m->videoOpened(&other); },
         [&] { EXPECT_EQ(tile->getRenderWidget(), nullptr); }},
        {"opened", [&] { emit m->videoOpened(tile); },
         [&] { EXPECT_TRUE(tile->isPlaying()); EXPECT_NE(tile->getRenderWidget(), nullptr); EXPECT_TRUE(spinning()); }},
        {"live", [&] { emit m->videoTypeChanged(tile, 1); },
         [&] { EXPECT_TRUE(timerOn()); EXPECT_TRUE(child(tile, "btnPause")->isHidden()); }},
        {"playing", [&] { emit m->videoPlayerStatus(tile, 1, 1); }, [&] { EXPECT_FALSE(spinning()); }},
        {"buffering", [&] { emit m->videoPlayerStatus(tile, 2, 1); }, [&] { EXPECT_TRUE(spinning()); }},
        {"paused in live: spinner only", [&] { emit m->videoPlayerStatus(tile, 3, 1); },
         [&] { EXPECT_TRUE(spinning()); EXPECT_FALSE(tile->isPaused()); }},
        {"snapshot taken", [&] { emit m->snapResult(tile); }, [&] { EXPECT_EQ(tip(), "抓拍成功"); }},
        {"snapshot failed", [&] { emit m->videoError(tile, 1, 5, 100); },
         [&] { EXPECT_EQ(tip(), "抓拍失败"); EXPECT_TRUE(tile->isOpened()); EXPECT_EQ(error(), ""); }},
        {"no recordings", [&] { emit m->videoError(tile, 1, 6, 305); },
         [&] { EXPECT_EQ(tip(), "没有符合条件的录像"); EXPECT_TRUE(tile->isOpened()); }},
        {"error 0 clears", [&] { emit m->videoError(tile, 1, 0, 0); },
         [&] { EXPECT_EQ(tip(), ""); EXPECT_EQ(error(), ""); EXPECT_TRUE(tile->isOpened()); }},
        {"sound fails: a tip, the pictures stay",
         [&] { tile->setMuted(false); tile->setAudioOpened(true); emit m->videoError(tile, 1, 1, 8); },
         [&] {
             // A failed sound shows the engine's text for code 8 as a tip, not as an error.
             EXPECT_EQ(tip(), SdkErrorText::instance().text(8));
             EXPECT_EQ(error(), "");
             EXPECT_TRUE(tile->isOpened());
             // Sound is muted and its output closed, while the timer and the render widget stay.
             EXPECT_TRUE(tile->isMuted());
             EXPECT_FALSE(tile->isAudioOpened());
             EXPECT_TRUE(timerOn());
             EXPECT_NE(tile->getRenderWidget(), nullptr);
         }},
        {"talk fails", [&] { tile->setTalking(true); emit m->videoError(tile, 1, 2, 8); },
         [&] { EXPECT_FALSE(tile->isTalking()); EXPECT_TRUE(tile->isOpened()); EXPECT_EQ(error(), ""); }},
        {"recording", [&] { emit m->recordStatus(tile, true); },
         [&] { EXPECT_TRUE(tile->isRecording()); EXPECT_TRUE(child(tile, "recordFlowPanel")->isVisible()); }},
        {"recording duration", [&] { emit m->videoRecordDuration(tile, 3723000); },
         [&] { EXPECT_EQ(labelText(tile, "recordDurationLabel"), "01:02:03"); }},
        {"recording duration of another tile", [&] { emit m->videoRecordDuration(&other, 1000); },
         [&] { EXPECT_EQ(labelText(tile, "recordDurationLabel"), "01:02:03"); }},
        {"local recording fails", [&] { emit m->videoError(tile, 1, 3, 8); },
         [&] {
             // A failed local recording drops the recording state and hides its panel, keeping the
             // stream open.
             EXPECT_FALSE(tile->isRecording());
             EXPECT_FALSE(child(tile, "recordFlowPanel")->isVisible());
             EXPECT_TRUE(tile->isOpened());
         }},
        {"recording again, then stopped", [&] { emit m->recordStatus(tile, true); emit m->recordStatus(tile, false); },
         [&] { EXPECT_FALSE(child(tile, "recordFlowPanel")->isVisible()); EXPECT_EQ(labelText(tile, "recordDurationLabel"), ""); }},
        {"audio closed", [&] { tile->setMuted(false); emit m->audioStatus(tile, false); },
         [&] { EXPECT_TRUE(tile->isMuted()); }},
        {"audio opened changes nothing", [&] { tile->setMuted(false); emit m->audioStatus(tile, true); },
         [&] { EXPECT_FALSE(tile->isMuted()); tile->setMuted(true); }},
        {"talk closed", [&] { tile->setTalking(true); emit m->talkStatus(tile, false); },
         [&] { EXPECT_FALSE(tile->isTalking()); }},
        {"next file", [&] { emit m->videoSkip(tile, 0); }, [&] { EXPECT_EQ(tip(), "开始播放下一个文件"); }},
        {"last file", [&] { emit m->videoSkip(tile, 1); }, [&] { EXPECT_EQ(tip(), "文件播放完成"); }},
        {"playback", [&] { emit m->videoTypeChanged(tile, 2); },
         [&] { EXPECT_FALSE(timerOn()); EXPECT_FALSE(child(tile, "btnPause")->isHidden()); }},
        {"paused in playback", [&] { emit m->videoPlayerStatus(tile, 3, 2); }, [&] { EXPECT_TRUE(tile->isPaused()); }},
        {"resumed in playback", [&] { emit m->videoPlayerStatus(tile, 1, 2); }, [&] { EXPECT_FALSE(tile->isPaused()); }},
        {"back to live", [&] { emit m->videoTypeChanged(tile, 1); }, [&] { EXPECT_TRUE(timerOn()); }},
        {"the stream fails", [&] { emit m->videoError(tile, 1, 0, 100); },
         [&] {
             // A failed stream shows its text in the error panel, closes the tile, stops the timer
             // and the spinner, and does not ask for credentials.
             EXPECT_EQ(error(), SdkErrorText::instance().text(100));
             EXPECT_FALSE(tile->isOpened());
             EXPECT_FALSE(timerOn());
             EXPECT_FALSE(spinning());
             EXPECT_FALSE(tile->needsAuth());
         }},
        {"the device refuses the login", [&] { emit m->videoError(tile, 1, 0, 16); },
         [&] { EXPECT_TRUE(tile->needsAuth()); }},
        {"close-before", [&] { emit m->videoCloseBefore(tile); },
         [&] {
             // Close-before clears the credentials flag, the render widget, playing, opened, the
             // bottom bar and both overlays.
             EXPECT_FALSE(tile->needsAuth());
             EXPECT_EQ(tile->getRenderWidget(), nullptr);
             EXPECT_FALSE(tile->isPlaying());
             EXPECT_FALSE(tile->isOpened());
             EXPECT_FALSE(tile->isBottomEnabled());
             EXPECT_EQ(error(), "");
             EXPECT_EQ(tip(), "");
         }},
        {"closed", [&] { emit m->videoClosed(tile); },
         [&] { EXPECT_FALSE(tile->isStatisticsVisible()); EXPECT_FALSE(spinning()); }},
        {"loop stop on a closed tile", [&] { tile->getCore()->onLoopVideoStop(); },
         [&] { EXPECT_FALSE(tile->isBottomEnabled()); }},
        {"device names on, for every tile", [&] { Setting::instance().setShowDeviceName(true); },
         [&] { EXPECT_TRUE(tile->isTitleEnabled()); }},
        {"device names off", [&] { Setting::instance().setShowDeviceName(false); },
         [&] { EXPECT_FALSE(tile->isTitleEnabled()); }},
    };
    // Signals reach the tile through queued connections, so deliver() runs the slots before the
    // check, and SCOPED_TRACE names the failing row.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.emitIt();
        deliver();
        r.check();
    }
}

// The player's state and the stream's opening reach the tile by queued signals from
// different threads, in either order, and a picture may be drawn before any state comes:
// the spinner shows what the tile shows then, nothing over a playing picture.
TEST_F(TileFixture, SpinnerFollowsThePlayerWhicheverSignalComesFirst)
{
    VideoManager *m = VideoManager::instance();
    // The same spinner object serves every case, so its state after each close matters.
    Loading *spinner = tile->getCanvas()->loadingWidget();
    using Step = std::function<void()>;
    const Step opened = [&] { emit m->videoOpened(tile); };
    const Step drawn = [&] {
        // A fatal assertion inside a lambda returns only from the lambda; the test goes on and
        // reports the failure.
        ASSERT_NE(tile->getRenderWidget(), nullptr);
        emit tile->getRenderWidget()->firstPictureDrawn(16, 16);
    };
    // The first value is the player state and the second the play type, as in the controller test:
    // 1 playing, 2 buffering, 3 paused; type 1 live, 2 playback.
    auto status = [&](int value, int type) -> Step { return [=] { emit m->videoPlayerStatus(tile, value, type); }; };
    const QString ready = QStringLiteral("准备就绪,即将播放");
    const QString buffering = QStringLiteral("正在缓冲中,请稍后");
    struct Case { const char *name; std::vector<Step> steps; QString spinner; }; // "": no spinner
    // Any sign of a playing picture, whether a playing state or a drawn first picture, hides the
    // spinner, whichever signal comes first. With nothing yet the spinner shows the ready text,
    // and buffering or paused show their own texts even after a picture.
    const Case cases[] = {
        {"opened, then playing", {opened, status(1, 1)}, ""},
        {"playing, then opened", {status(1, 1), opened}, ""},
        {"playing playback, then opened", {status(1, 2), opened}, ""},
        {"opened, then its first picture drawn", {opened, drawn}, ""},
        {"opened, nothing yet", {opened}, ready},
        {"buffering, then opened and a picture drawn", {status(2, 1), opened, drawn}, buffering},
        {"playing, then opened, then buffering", {status(1, 1), opened, status(2, 1)}, buffering},
        {"paused playback, then opened", {status(3, 2), opened}, QStringLiteral("播放已暂停")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from open-before and ends with close-before and closed, after which the
        // spinner must be stopped.
        emit m->videoOpenBefore(tile, "Cam");
        deliver();
        for (const Step &step : c.steps) {
            step();
            deliver();
        }
        EXPECT_TRUE(tile->isPlaying());
        EXPECT_NE(tile->getRenderWidget(), nullptr);
        EXPECT_EQ(spinner->isRunning(), !c.spinner.isEmpty());
        if (!c.spinner.isEmpty()) {
            EXPECT_EQ(spinner->loadingText().toStdString(), c.spinner.toStdString());
        }
        emit m->videoCloseBefore(tile);
        emit m->videoClosed(tile);
        deliver();
        EXPECT_FALSE(spinner->isRunning());
    }
}

TEST_F(TileFixture, RecordTimerAsksForTodaysRecordings)
{
    System::instance(); // the interval is read at construction: the default 300 s
    // Type 1, live, starts the record timer.
    emit VideoManager::instance()->videoTypeChanged(tile, 1);
    deliver();
    QTimer *timer = tile->getCore()->getRecordTimer();
    ASSERT_TRUE(timer->isActive());
    // 300 s in milliseconds. The slot is then called directly instead of waiting five minutes.
    EXPECT_EQ(timer->interval(), 300 * 1000);
    engine.take();
    tile->getCore()->onVideoRecordUpdate(); // what the timer's timeout calls
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"queryRecord@tile"}));
}

TEST_F(TileFixture, StatisticsRecordsReachAVisiblePanel)
{
    // Only a few fields are set; the rest keep their defaults.
    VideoAnalyserData data;
    data.width = 640;
    data.height = 360;
    data.fps = 25;
    data.videoKbps = 512;
    emit VideoManager::instance()->videoAnalyserData(tile, data);
    deliver();
    // A record for a hidden panel is dropped, not kept for later.
    EXPECT_TRUE(tile->getStatisticsPanel()->bitrateSamples().isEmpty()); // hidden: not taken
    tile->setPlaying(true);
    tile->showStatistics(true);
    emit VideoManager::instance()->videoAnalyserData(tile, data);
    deliver();
    // Once the panel is shown, the record's width appears in the text and one bit-rate sample is
    // kept.
    EXPECT_TRUE(tile->getStatisticsPanel()->textLines().join('\n').contains("640"));
    EXPECT_EQ(tile->getStatisticsPanel()->bitrateSamples().size(), 1);
}

// A device away: the tile says so (the lost link's text, or the failed login's), never with
// a spinner, stays ready for the pictures the engine brings back by itself, and the text
// goes when a picture plays again.
TEST_F(TileFixture, DeviceAwaySaysSoWithoutASpinnerUntilThePictureIsBack)
{
    VideoManager *m = VideoManager::instance();
    auto error = [&] { return child(tile, "errorFlowPanel")->isVisible() ? labelText(tile, "errorLabel") : QString(); };
    auto spinning = [&] { return tile->getCanvas()->loadingWidget()->isRunning(); };
    // A 16 x 16 frame of the length the render widget expects, with every byte set to 100.
    std::vector<char> picture(size_t(NativeOpenGLWidget::frameLength(16, 16)), 100);
    // inputVideo returns whether the tile took the frame, which needs an opened tile with a render
    // widget.
    auto takesPictures = [&] { return tile->inputVideo(picture.data(), int64_t(picture.size()), 16, 16); };
    using Emit = std::function<void()>;
    const Emit openBefore = [&] { emit m->videoOpenBefore(tile, "Cam"); };
    const Emit opened = [&] { emit m->videoOpened(tile); };
    auto status = [&](int value) -> Emit { return [=] { emit m->videoPlayerStatus(tile, value, 1); }; };
    auto failure = [&](int code) -> Emit { return [=] { emit m->videoError(tile, 1, 0, code); }; };
    // The texts come from SdkErrorText, so the test follows whatever wording it holds for codes
    // 101 and 100.
    const QString lost = SdkErrorText::instance().text(101);
    const QString unreachable = SdkErrorText::instance().text(100);
    struct Step {
        const char *what;
        Emit emitIt;
        QString error;  // "": none shown
        bool spinning;
        bool takesPictures;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // In each case the error text stays through buffering and through the engine's reopening, and
    // only a playing state removes it. The spinner never runs while an error shows, and frames are
    // taken from the moment the tile is opened.
    const Case cases[] = {
        {"the link of a playing stream is lost",
         {{"open-before", openBefore, "", true, false},
          {"opened", opened, "", true, true},
          {"playing", status(1), "", false, true},
          {"link lost", failure(101), lost, false, true},
          {"no picture for a while", status(2), lost, false, true},
          {"reopened, a picture played", status(1), "", false, true}}},
        {"opened while the device is away",
         {{"open-before", openBefore, "", true, false},
          {"the login finds no device", failure(100), unreachable, false, false},
          {"opened by the engine's retry", opened, unreachable, false, true},
          {"no picture yet", status(2), unreachable, false, true},
          {"a picture played", status(1), "", false, true}}},
        {"turned back to while the link is down",
         {{"open-before", openBefore, "", true, false},
          {"the open finds the link down", failure(101), lost, false, false},
          {"opened by the engine's retry", opened, lost, false, true},
          {"a picture played", status(1), "", false, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.what);
            step.emitIt();
            deliver();
            EXPECT_EQ(error().toStdString(), step.error.toStdString());
            EXPECT_EQ(spinning(), step.spinning);
            EXPECT_EQ(takesPictures(), step.takesPictures);
        }
        // Each case is closed so the next one starts from a closed tile.
        emit m->videoCloseBefore(tile);
        emit m->videoClosed(tile);
        deliver();
    }
}

TEST_F(TileFixture, PicturesTakenOnlyWithAVisibleRenderWidget)
{
    std::vector<char> picture(size_t(NativeOpenGLWidget::frameLength(16, 16)), 100);
    const int64_t size = int64_t(picture.size());
    // Frames are refused before open-before, and after it until videoOpened creates the render
    // widget.
    EXPECT_FALSE(tile->inputVideo(picture.data(), size, 16, 16)); // not opened
    emit VideoManager::instance()->videoOpenBefore(tile, "Cam");
    deliver();
    EXPECT_FALSE(tile->inputVideo(picture.data(), size, 16, 16)); // no render widget yet
    emit VideoManager::instance()->videoOpened(tile);
    deliver();
    EXPECT_TRUE(tile->inputVideo(picture.data(), size, 16, 16));
    // A buffer one byte shorter than frameLength is refused.
    EXPECT_FALSE(tile->inputVideo(picture.data(), size - 1, 16, 16)); // short
    tile->hide();
    // A hidden tile refuses frames; shown again, it takes them.
    EXPECT_FALSE(tile->inputVideo(picture.data(), size, 16, 16)); // hidden
    tile->show();
    EXPECT_TRUE(tile->inputVideo(picture.data(), size, 16, 16));
    // A sound failure keeps the pictures, while the stream failure after it stops them.
    emit VideoManager::instance()->videoError(tile, 1, 1, 8); // sound: the pictures stay
    deliver();
    EXPECT_TRUE(tile->inputVideo(picture.data(), size, 16, 16));
    emit VideoManager::instance()->videoError(tile, 1, 0, 100); // the stream failed
    deliver();
    EXPECT_FALSE(tile->inputVideo(picture.data(), size, 16, 16));
    // copies counts the three frames taken: after videoOpened, after show and after the sound
    // failure. The count stays 3 after the render widget goes.
    EXPECT_EQ(tile->copies(), 3u);
    emit VideoManager::instance()->videoCloseBefore(tile);
    deliver();
    EXPECT_EQ(tile->copies(), 3u); // kept across the render widget's end
}

} // namespace
